/*
 * Wraps SQLite in three RAII owners: Db for the connection, Stmt for a prepared statement, and
 * Transaction for a BEGIN IMMEDIATE that rolls back unless committed. Prepare returns a Stmt bound
 * to the Db's handle, Bind records the first failure, and Step reports it. Errors carry the
 * negated SQLite code, so IsConstraint can find a unique conflict even inside a wrapped error.
 */
#include "server/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fd.h"

namespace quenby::server {
namespace {

// Errors of SQLite carry its extended result code as errnum, negated so it
// never reads as an errno.
Error SqlError(sqlite3* db, std::string_view what, int rc) {
  // When opening fails, the handle may be null, and then the message comes from the result code
  // instead.
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(Format("sqlite %s: %s", what, msg), -rc);
}

}  // namespace

// The moved-from Stmt gets a null statement, so its destructor does not finalize it a second time.
Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), bindError_(o.bindError_) {}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Stmt& Stmt::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the string_view only has to live through this
  // call. Only the first failed bind is kept.
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Stmt& Stmt::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Result<bool> Stmt::Step() {
  // A bind failure stops the statement before it runs. Step errors take the handle's extended code
  // instead of rc.
  if (bindError_ != 0) return Fail(SqlError(db_, "bind", bindError_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqlError(db_, "step", sqlite3_extended_errcode(db_)));
}

// Any rows the statement returns are stepped past and dropped.
Result<void> Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return Ok();
  }
}

int64_t Stmt::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::Text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  // SQL NULL and empty text both give "", so use IsNull to tell them apart. The length comes from
  // column_bytes, so embedded NUL bytes are kept.
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Stmt::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  // The database holds password and token hashes: create it private before
  // SQLite does (its journal files take the database file's mode).
  if (path != ":memory:") {
    // Opened only to create the file with mode 0600, and closed right away by UniqueFd. Without
    // O_EXCL, an existing file keeps its mode.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return Fail(Error::FromErrno("open " + path, errno));
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // Wrapped before rc is checked, so ~Db also closes a handle that sqlite3_open_v2 returned on
  // failure.
  std::unique_ptr<Db> db(new Db(raw));
  if (rc != SQLITE_OK) return Fail(Error::Wrap("open %s: %w", SqlError(raw, "open", rc), path));
  // Extended codes are needed for IsConstraint to see SQLITE_CONSTRAINT_UNIQUE. Locked writes wait
  // up to 5000 ms before failing.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON",
                             "PRAGMA synchronous=NORMAL"}) {
    if (auto r = db->Exec(pragma); !r) return Fail(Error::Wrap("open %s: %w", r.error(), path));
  }
  return db;
}

Db::~Db() { sqlite3_close_v2(db_); }

Result<void> Db::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Ok();
  // The message is copied before sqlite3_free releases it.
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Fail(Error(Format("sqlite exec: %s", text), -rc));
}

Result<Stmt> Db::Prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(SqlError(db_, "prepare", rc));
  return Stmt(db_, stmt);
}

bool Db::IsConstraint(const Error& e) {
  return e.Find([](const Error& x) {
           return x.errnum() == -SQLITE_CONSTRAINT_UNIQUE ||
                  x.errnum() == -SQLITE_CONSTRAINT_PRIMARYKEY;
         }) != nullptr;
}

Result<Transaction> Transaction::Begin(Db& db) {
  // IMMEDIATE takes the write lock at BEGIN, so a competing writer waits here under the busy
  // timeout.
  if (auto r = db.Exec("BEGIN IMMEDIATE"); !r) return Fail(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // The ROLLBACK result is dropped, because a destructor has no way to report it.
  if (db_ != nullptr) (void)db_->Exec("ROLLBACK");
}

Result<void> Transaction::Commit() {
  auto r = db_->Exec("COMMIT");
  // After a failed COMMIT, db_ stays set, so the destructor still rolls back.
  if (r) db_ = nullptr;
  return r;
}

}  // namespace quenby::server
