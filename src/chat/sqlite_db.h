// A small RAII layer over SQLite: a connection closed on destruction, prepared
// statements finalized on destruction, every value bound (never spliced into
// SQL), texts bound with SQLite's transient destructor so that it copies them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vobbin::sqlite {

class Statement {
 public:
  enum class Step { Row, Done, Error };

  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // False when the statement failed to prepare; such a statement never runs.
  bool valid() const { return stmt_ != nullptr; }

  // Parameters count from 1. A failed bind makes the next step an error.
  Statement& bind(int index, std::string_view utf8);
  Statement& bind(int index, const char* utf8) { return bind(index, std::string_view(utf8)); }
  Statement& bind(int index, const std::string& utf8) { return bind(index, std::string_view(utf8)); }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value);
  Statement& bind(int index, std::optional<std::string_view> utf8);  // nullopt binds NULL
  Statement& bindNull(int index);

  Step step();
  // Steps a writing statement once; true when it completed.
  bool run();

  // A text column as stored; nullopt for NULL.
  std::optional<std::string> text(int column) const;
  int64_t integer(int column) const;
  bool isNull(int column) const;

 private:
  void noteBind(int rc);
  sqlite3_stmt* stmt_ = nullptr;
  bool bindFailed_ = false;
};

class Connection {
 public:
  // Opens (creating when missing) the file read-write with a busy timeout;
  // nullopt when SQLite reports an error. A link in place of the file is not
  // followed.
  static std::optional<Connection> open(const std::string& path, int busyTimeoutMs);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of statements without parameters.
  bool exec(const char* sql);
  // The primary result code of the last call that failed (SQLITE_NOTADB...).
  int errorCode() const;
  // An invalid Statement when the text does not prepare.
  Statement prepare(const char* sql);

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction; rolls back on destruction unless committed.
// Inside a transaction already open on the connection it joins that one: its
// commit and rollback are left to the outer transaction.
class Transaction {
 public:
  explicit Transaction(Connection& db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  bool active() const { return active_; }
  // True when the transaction was begun and committed.
  bool commit();

 private:
  Connection& db_;
  bool active_ = false;
  bool joined_ = false;
};

}  // namespace vobbin::sqlite
