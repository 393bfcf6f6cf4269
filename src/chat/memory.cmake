# The local memory of the chat client: database, text rules, system prompt and
# reminder directives. Included by this folder's CMakeLists.txt.
find_package(SQLite3 REQUIRED)
# The tests open the database file directly too.
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_GLOBAL TRUE)

add_library(vobbin_chat_memory STATIC
  ${CMAKE_CURRENT_LIST_DIR}/local_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reminder_directives.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_prompt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_regex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_rules.cpp
)
target_include_directories(vobbin_chat_memory PUBLIC "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(vobbin_chat_memory PUBLIC vobbin_common SQLite::SQLite3 ICU::uc ICU::i18n)
