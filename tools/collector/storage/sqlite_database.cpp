/*
 * Implements the SQLite backend: SqliteConnection opens the file and makes each statement a
 * SqliteStatement, which borrows a compiled statement from the connection's StatementCache when
 * built and hands it back, reset and unbound, when destroyed. Errors go through Fail, which counts
 * lock, I/O, open and full-disk codes as unavailable.
 */
#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "collector/storage/database.h"

namespace collector {
namespace {

[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  const int code = sqlite3_errcode(db);
  // A locked or unreadable file may serve again later; a refused statement will not.
  const bool unavailable = code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_IOERR ||
                           code == SQLITE_CANTOPEN || code == SQLITE_FULL;
  throw DatabaseError(what + ": " + sqlite3_errmsg(db), unavailable);
}

// Prepared statements kept between uses, one idle copy per text: the
// collector runs the same few statements for every request, and preparing
// one costs more than running it.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache() {
    for (auto& entry : idle_) sqlite3_finalize(entry.second);
  }

  // An idle statement of that text, or a new one; the caller hands it back.
  sqlite3_stmt* Take(const std::string& sql) {
    auto it = idle_.find(sql);
    if (it != idle_.end()) {
      sqlite3_stmt* stmt = it->second;
      idle_.erase(it);
      return stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    // sqlite3_finalize accepts a null statement, so finalizing after a failed prepare needs no
    // check.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      Fail(db_, "cannot prepare '" + sql + "'");
    }
    return stmt;
  }

  // Kept for the next use unless a copy is idle already or the cache is full.
  void GiveBack(const std::string& sql, sqlite3_stmt* stmt) {
    // Reset and cleared before being kept, so the next Take gets it with no bindings or pending
    // rows.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // A second copy of the same text, or any past 128 idle, is finalized: two live statements of
    // one text both come back and only the first returned is kept.
    if (idle_.size() >= kMaxIdle || !idle_.emplace(sql, stmt).second) sqlite3_finalize(stmt);
  }

 private:
  static constexpr size_t kMaxIdle = 128;
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> idle_;
};

class SqliteStatement : public StatementImpl {
 public:
  SqliteStatement(sqlite3* db, StatementCache& cache, std::string sql)
      : db_(db), cache_(cache), sql_(std::move(sql)), stmt_(cache_.Take(sql_)) {}
  ~SqliteStatement() override { cache_.GiveBack(sql_, stmt_); }

  void BindInt(int index, int64_t value) override { Check(sqlite3_bind_int64(stmt_, index, value)); }
  void BindText(int index, const std::string& value) override {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string need not outlive the
    // binding.
    Check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void BindBlob(int index, const std::string& bytes) override {
    Check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  }
  void BindNull(int index) override { Check(sqlite3_bind_null(stmt_, index)); }

  bool Step() override {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Fail never returns, so no value follows it.
    Fail(db_, "query failed");
  }
  void Reset() override {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  int Columns() const override { return sqlite3_column_count(stmt_); }
  std::string Name(int column) const override { return sqlite3_column_name(stmt_, column); }
  ColumnType Type(int column) const override {
    switch (sqlite3_column_type(stmt_, column)) {
      case SQLITE_NULL: return ColumnType::kNull;
      case SQLITE_INTEGER: return ColumnType::kInteger;
      case SQLITE_BLOB: return ColumnType::kBlob;
      default: return ColumnType::kText;
    }
  }
  int64_t Int(int column) const override { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) const override {
    // Read as a blob, so text and BLOB columns alike come back as their bytes; NULL and
    // zero-length values give a null pointer and so an empty string.
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), static_cast<size_t>(size));
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(db_, "cannot bind");
  }
  sqlite3* db_;
  StatementCache& cache_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

class SqliteConnection : public Connection {
 public:
  SqliteConnection(const std::string& path, bool readOnly) {
    const int flags =
        (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      // A failed open can still return a handle that carries the message and must be closed; a
      // null handle means SQLite could not allocate one.
      const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw DatabaseError("cannot open database '" + path + "': " + message, true);
    }
    // Waits up to 10 seconds for another process's lock before a statement fails with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10000);
    if (!readOnly) {
      try {
        // Write-ahead journal: readers in other processes never block the collector.
        Exec("PRAGMA journal_mode=WAL;");
      } catch (const std::exception& error) {
        sqlite3_close(db_);
        db_ = nullptr;
        // A failure to switch the journal counts as a refusal, not as unavailable.
        throw DatabaseError("database '" + path + "': " + error.what(), false);
      }
    }
  }
  ~SqliteConnection() override {
    // Idle statements are finalized first: sqlite3_close refuses to close while any remain.
    cache_.reset();
    sqlite3_close(db_);
  }

  Backend backend() const override { return Backend::kSqlite; }
  void Exec(const std::string& sql) override {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message ? message : "unknown error";
      sqlite3_free(message);
      const int code = sqlite3_errcode(db_);
      // Here only busy and I/O errors count as unavailable.
      throw DatabaseError("'" + sql.substr(0, 80) + "' failed: " + text, code == SQLITE_BUSY || code == SQLITE_IOERR);
    }
  }
  std::unique_ptr<StatementImpl> Prepare(const std::string& sql) override {
    if (!cache_) cache_ = std::make_unique<StatementCache>(db_);
    return std::make_unique<SqliteStatement>(db_, *cache_, sql);
  }
  int64_t Changes() const override { return sqlite3_changes(db_); }
  void Begin() override { Exec("BEGIN IMMEDIATE"); }

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;  // statements die before the connection
};

}  // namespace

std::unique_ptr<Connection> OpenSqliteConnection(const std::string& path, bool readOnly) {
  return std::make_unique<SqliteConnection>(path, readOnly);
}

}  // namespace collector
