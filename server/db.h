// A thin RAII layer over SQLite. Every value reaches SQL through a bound
// parameter of a prepared statement; SQL texts are fixed strings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quenby::server {

class Db;

// One prepared statement. Binding is by 1-based index; a failed bind is kept
// and reported by the next Step.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& Bind(int index, std::string_view text);
  Stmt& Bind(int index, int64_t value);
  Stmt& BindNull(int index);
  Stmt& Bind(int index, const std::optional<int64_t>& value) {
    return value ? Bind(index, *value) : BindNull(index);
  }

  // True when a row is ready to read, false when the statement is done.
  Result<bool> Step();
  // Steps to completion; for statements that return no rows.
  Result<void> Run();

  int64_t Int(int column) const;
  std::string Text(int column) const;
  bool IsNull(int column) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bindError_ = 0;
};

class Db {
 public:
  // Opens (creating when missing, with mode 0600) the database at path, in
  // WAL mode with foreign keys on and a busy timeout, so a second process
  // (the setup-key command) can write beside a running server.
  static Result<std::unique_ptr<Db>> Open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs fixed SQL text that takes no parameters (schema, pragmas).
  Result<void> Exec(const char* sql);
  Result<Stmt> Prepare(const char* sql);
  // True when the last failure was a UNIQUE or PRIMARY KEY conflict.
  static bool IsConstraint(const Error& e);

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// BEGIN IMMEDIATE on construction; rolls back unless Commit succeeded.
class Transaction {
 public:
  static Result<Transaction> Begin(Db& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> Commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

}  // namespace quenby::server
