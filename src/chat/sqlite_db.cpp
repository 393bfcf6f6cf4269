/*
 * Wraps SQLite handles in movable owners and reports failures as return values, not exceptions. A
 * Connection prepares Statements; a statement collects binds, is stepped, and its columns are read
 * while it stands on a row. A failed prepare or bind is remembered inside the Statement and
 * surfaces at step(), so chained binds need no checks. A Transaction borrows a Connection, which
 * must outlive it, and ends with commit() or a rollback in its destructor.
 */
#include "chat/sqlite_db.h"

#include <utility>

#include <sqlite3.h>

namespace vobbin::sqlite {

// The source is left null, so the handle is finalized once; a recorded bind failure moves along
// with it.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), bindFailed_(other.bindFailed_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bindFailed_ = other.bindFailed_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::noteBind(int rc) {
  if (rc != SQLITE_OK) bindFailed_ = true;
}

Statement& Statement::bind(int index, std::string_view utf8) {
  if (stmt_) {
    // A non-null pointer even for "" so that an empty text is not bound as NULL.
    const char* data = utf8.data() ? utf8.data() : "";
    noteBind(sqlite3_bind_text64(stmt_, index, data, static_cast<sqlite3_uint64>(utf8.size()), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
  }
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  if (stmt_) noteBind(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
  return *this;
}

Statement& Statement::bind(int index, int value) {
  if (stmt_) noteBind(sqlite3_bind_int(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::optional<std::string_view> utf8) {
  return utf8 ? bind(index, *utf8) : bindNull(index);
}

Statement& Statement::bindNull(int index) {
  if (stmt_) noteBind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement::Step Statement::step() {
  if (!stmt_ || bindFailed_) return Step::Error;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return Step::Error;
}

// A returned row counts as success too, and the statement is not stepped further.
bool Statement::run() { return step() != Step::Error; }

std::optional<std::string> Statement::text(int column) const {
  if (!stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  if (!data) return std::nullopt;
  // Asked after sqlite3_column_text, so the size is that of the UTF-8 form; passing it on also
  // keeps embedded NUL bytes.
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

int64_t Statement::integer(int column) const {
  return stmt_ ? static_cast<int64_t>(sqlite3_column_int64(stmt_, column)) : 0;
}

bool Statement::isNull(int column) const { return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<Connection> Connection::open(const std::string& path, int busyTimeoutMs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  // A failed open can still hand back a handle, which has to be closed.
  if (rc != SQLITE_OK || !db) {
    if (db) sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_busy_timeout(db, busyTimeoutMs);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // Every Statement is finalized by its own destructor before this runs.
  if (db_) sqlite3_close_v2(db_);
}

bool Connection::exec(const char* sql) { return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The mask drops the extended part of a code: 266 (SQLITE_IOERR_READ) becomes 10 (SQLITE_IOERR).
int Connection::errorCode() const { return db_ ? (sqlite3_errcode(db_) & 0xff) : SQLITE_CANTOPEN; }

Statement Connection::prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // Blank or comment-only SQL prepares with SQLITE_OK but yields no statement, hence the separate
  // null test.
  if (!db_ || sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
    if (stmt) sqlite3_finalize(stmt);
    return Statement();
  }
  return Statement(stmt);
}

Transaction::Transaction(Connection& db) : db_(db) {
  // Autocommit is off while a transaction is open, and SQLite refuses a nested BEGIN.
  if (db_.handle() && sqlite3_get_autocommit(db_.handle()) == 0) {
    active_ = joined_ = true;
  } else {
    // IMMEDIATE takes the write lock now, so contention shows up here and not at the first write.
    active_ = db_.exec("BEGIN IMMEDIATE;");
  }
}

Transaction::~Transaction() {
  if (active_ && !joined_) db_.exec("ROLLBACK;");
}

bool Transaction::commit() {
  if (!active_) return false;
  // Nothing is durable yet: the outer transaction still decides.
  if (joined_) return true;
  if (!db_.exec("COMMIT;")) return false;  // the destructor rolls back
  active_ = false;
  return true;
}

}  // namespace vobbin::sqlite
