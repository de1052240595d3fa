// Prepared statement helper for the store's .cpp files (not part of the API).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fault.h"

namespace korvi::dev {

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, std::string_view v) {
    if (Ok())
      rc_ = sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    if (Ok()) rc_ = sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& BindNull(int i) {
    if (Ok()) rc_ = sqlite3_bind_null(st_, i);
    return *this;
  }
  // True while a row is available; false at the end or on an error (see Done).
  bool Row() {
    if (!Ok()) return false;
    rc_ = sqlite3_step(st_);
    return rc_ == SQLITE_ROW;
  }
  // Runs a statement that returns no rows.
  Outcome<void> Run() {
    while (Row()) {
    }
    return Done();
  }
  // The failure of the last step, if any.
  Outcome<void> Done() const {
    if (rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE) return {};
    return Refuse(500, std::string("database: ") + sqlite3_errmsg(db_));
  }
  std::string Text(int col) const {
    const auto* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }
  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  bool Null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

 private:
  bool Ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// Runs statements without parameters (schema, transactions).
inline Outcome<void> Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return Refuse(500, "database: " + msg);
  }
  return {};
}

// Rolls back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) { begun_ = Exec(db, "BEGIN IMMEDIATE").has_value(); }
  ~Tx() {
    if (begun_ && !done_) (void)Exec(db_, "ROLLBACK");
  }
  bool Begun() const { return begun_; }
  Outcome<void> Commit() {
    done_ = true;
    return Exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
};

}  // namespace korvi::dev
