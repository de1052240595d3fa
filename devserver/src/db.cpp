/*
 * Opens and migrates the SQLite store, and serves its global settings, access credentials and
 * pushed template files. Writes take `mu_` and run on the single write connection. Reads go
 * through Read(), which hands out a Lease over a pooled read connection, or over the write
 * connection under `mu_` when the database has no file path. A Lease gives its connection back
 * when it is destroyed, so each read method keeps its Lease alive until its statement is finished.
 * Open must succeed before any other call, because its migrations create every table these methods
 * touch.
 */
#include "db.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "db_stmt.h"

namespace korvi::dev {
namespace {

// Schema migrations, applied in order; schema_version holds how many ran.
// Append new steps at the end, never edit a released one.
const char* const kMigrations[] = {
    // 1: base tables.
    R"sql(
CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE credentials(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant TEXT NOT NULL,
  type TEXT NOT NULL,
  scopes TEXT NOT NULL,
  digest TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER);
CREATE TABLE templates(
  tenant TEXT NOT NULL, path TEXT NOT NULL, content BLOB NOT NULL, updated_at INTEGER NOT NULL,
  PRIMARY KEY(tenant, path));
CREATE TABLE cates(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant TEXT NOT NULL,
  parent_id INTEGER REFERENCES cates(id),
  name TEXT NOT NULL, slug TEXT NOT NULL, type TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'enabled', sort INTEGER NOT NULL DEFAULT 0);
CREATE TABLE cate_fields(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cate_id INTEGER NOT NULL REFERENCES cates(id) ON DELETE CASCADE,
  key TEXT NOT NULL, label TEXT NOT NULL, type TEXT NOT NULL,
  required INTEGER NOT NULL, options TEXT NOT NULL, sort INTEGER NOT NULL);
CREATE TABLE tags(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant TEXT NOT NULL, name TEXT NOT NULL, slug TEXT NOT NULL,
  UNIQUE(tenant, name));
CREATE TABLE contents(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant TEXT NOT NULL,
  title TEXT NOT NULL, superscript TEXT NOT NULL, subtitle TEXT NOT NULL,
  summary TEXT NOT NULL, body TEXT NOT NULL, cover TEXT NOT NULL, covers TEXT NOT NULL,
  author TEXT NOT NULL, source TEXT NOT NULL, status TEXT NOT NULL,
  is_top INTEGER NOT NULL, is_recommend INTEGER NOT NULL, sort INTEGER NOT NULL,
  fields TEXT NOT NULL, published_at INTEGER, primary_cate INTEGER NOT NULL,
  tag_names TEXT NOT NULL, link_url TEXT NOT NULL, seo_title TEXT NOT NULL,
  seo_keywords TEXT NOT NULL, seo_desc TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE content_cates(
  content_id INTEGER NOT NULL REFERENCES contents(id) ON DELETE CASCADE,
  cate_id INTEGER NOT NULL, pos INTEGER NOT NULL, PRIMARY KEY(content_id, cate_id));
CREATE TABLE content_tags(
  content_id INTEGER NOT NULL REFERENCES contents(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL, pos INTEGER NOT NULL, PRIMARY KEY(content_id, tag_id));
)sql",
    // 2: indexes for the tenant-scoped look-ups.
    R"sql(
CREATE INDEX cates_tenant ON cates(tenant, parent_id, sort);
CREATE INDEX contents_tenant ON contents(tenant, is_top, sort, id);
CREATE INDEX content_cates_cate ON content_cates(cate_id);
CREATE INDEX content_tags_tag ON content_tags(tag_id);
)sql",
};

// Splits the stored comma-joined scopes and skips empty pieces: "read,,write," gives
// ["read","write"], and "" gives an empty list. The loop runs while start is at most the size, so
// the piece after the last comma is read.
std::vector<std::string> SplitScopes(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Joins with commas and no spaces, the form SplitScopes reads back. A scope that itself contains a
// comma would come back split in two.
std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Column positions follow the SELECT lists in ActiveCredential and Credentials: id, tenant, type,
// scopes, created_at, revoked_at. A NULL revoked_at leaves revokedAt empty.
CredentialRow ReadCredential(const Stmt& st) {
  CredentialRow row;
  row.id = st.Int(0);
  row.tenant = st.Text(1);
  row.type = st.Text(2);
  row.scopes = SplitScopes(st.Text(3));
  row.createdAt = st.Int(4);
  if (!st.Null(5)) row.revokedAt = st.Int(5);
  return row;
}

}  // namespace

std::optional<int64_t> ParseId(const std::string& text) {
  // At most 18 digits keeps the value below 2^63-1: 999,999,999,999,999,999 is about 1e18, against
  // about 9.2e18. So from_chars cannot overflow and its result is not checked. Signs, spaces and
  // "0" are refused, while "007" gives 7.
  if (text.empty() || text.size() > 18) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v > 0 ? std::optional<int64_t>(v) : std::nullopt;
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  // SQLite counts its memory under one process-wide mutex unless told not
  // to, which would serialise the pooled reads again.
  static const bool configured = [] {
    // The static initialiser runs this once per process, on the first Open, before that call opens
    // its first connection.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  sqlite3* handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
    // A failed open may still leave a handle that carries the error text. A null handle is what
    // SQLite leaves when it could not allocate one, and sqlite3_close accepts null.
    std::string msg = handle ? sqlite3_errmsg(handle) : "out of memory";
    sqlite3_close(handle);
    return Fail("open " + path + ": " + msg);
  }
  // Wrapping the handle first means every early return below closes it through the destructor.
  std::unique_ptr<Db> db(new Db(handle));
  // A locked database makes a statement wait up to 5000 ms before it fails, instead of failing at
  // once.
  sqlite3_busy_timeout(handle, 5000);
  for (const char* pragma :
       {"PRAGMA foreign_keys=ON", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (auto r = Exec(handle, pragma); !r) return Fail("open " + path + ": " + r.error().message);
  }
  if (auto r = db->Migrate(); !r) return Fail("migrate " + path + ": " + r.error().message);
  // Each new open of ":memory:" or "" gets a separate private database, and "file:" URIs are left
  // out as well. These paths leave `path_` empty, so their reads share the write connection.
  if (path != ":memory:" && !path.empty() && !path.starts_with("file:")) db->path_ = path;
  return db;
}

Db::~Db() {
  // idle_ holds only the idle read connections; the write connection is closed last.
  for (sqlite3* r : idle_) sqlite3_close(r);
  sqlite3_close(db_);
}

Db::Lease::Lease(Db& owner, sqlite3* pooled)
    : db(pooled ? pooled : owner.db_), owner_(owner), pooled_(pooled != nullptr) {
  // The write connection stays locked for the whole Lease, so a read on it waits for writes and
  // blocks them, just as a write does.
  if (!pooled_) owner_.mu_.lock();
}

Db::Lease::~Lease() {
  if (!pooled_) {
    owner_.mu_.unlock();
    return;
  }
  {
    // Returning the connection under poolMu_ and then waking one waiter lets a Read that is
    // blocked on a full pool take it.
    std::lock_guard lock(owner_.poolMu_);
    owner_.idle_.push_back(db);
  }
  owner_.poolCv_.notify_one();
}

// An idle read connection, a new one while there are fewer than kReaders,
// else the next one let go; the write connection when there is no pool or
// a new connection cannot be opened.
Db::Lease Db::Read() {
  if (path_.empty()) return Lease(*this, nullptr);
  std::unique_lock lock(poolMu_);
  // The wait ends when a connection is idle or fewer than kReaders are open. readers_ counts open
  // read connections, whether leased or idle.
  poolCv_.wait(lock, [&] { return !idle_.empty() || readers_ < kReaders; });
  if (!idle_.empty()) {
    sqlite3* r = idle_.back();
    idle_.pop_back();
    return Lease(*this, r);
  }
  // The slot is claimed before unlocking, so two Reads cannot both open the last allowed
  // connection; the open itself runs outside the lock.
  ++readers_;
  lock.unlock();
  sqlite3* r = nullptr;
  // NOMUTEX is enough here because a pooled connection is used by one Lease at a time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path_.c_str(), &r, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(r);
    lock.lock();
    // Giving the slot back and waking a waiter lets another Read try again, instead of waiting on
    // a slot that stays claimed.
    --readers_;
    lock.unlock();
    poolCv_.notify_one();
    return Lease(*this, nullptr);
  }
  sqlite3_busy_timeout(r, 5000);
  return Lease(*this, r);
}

Result<void> Db::Migrate() {
  // Migrate holds mu_ like any write. The version table is created outside the transaction, so the
  // SELECT below always finds it.
  std::lock_guard lock(mu_);
  auto fail = [](const Fault& f) { return Fail(f.message); };
  if (auto r = Exec(db_, "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)");
      !r) {
    return fail(r.error());
  }
  // The version read, every pending step and the new version row share one transaction. Early
  // returns skip Commit, so a failing step never has a higher version committed with it.
  Tx tx(db_);
  if (!tx.Begun()) return Fail(sqlite3_errmsg(db_));
  int64_t version = 0;
  {
    Stmt st(db_, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (st.Row()) version = st.Int(0);
    if (auto r = st.Done(); !r) return fail(r.error());
  }
  const int64_t latest = std::size(kMigrations);
  // A database written by a program with more migrations is refused rather than used with a schema
  // this code does not know.
  if (version > latest) {
    return Fail("schema version " + std::to_string(version) + " is newer than this program (" +
                std::to_string(latest) + ")");
  }
  // Step v+1 sits at index v. A database at version 1 with two steps known runs only
  // kMigrations[1], the indexes, and then records 2.
  for (int64_t v = version; v < latest; ++v) {
    if (auto r = Exec(db_, kMigrations[v]); !r) return fail(r.error());
  }
  if (version < latest) {
    // The table keeps a single row: the old row is deleted before the new total is written.
    if (auto r = Exec(db_, "DELETE FROM schema_version"); !r) return fail(r.error());
    Stmt st(db_, "INSERT INTO schema_version(version) VALUES(?)");
    if (auto r = st.Bind(1, latest).Run(); !r) return fail(r.error());
  }
  if (auto r = tx.Commit(); !r) return fail(r.error());
  return {};
}

Outcome<int64_t> Db::SchemaVersion() {
  // c is declared before st, so the statement is finished before the connection goes back to the
  // pool.
  Lease c = Read();
  Stmt st(c.db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  int64_t v = st.Row() ? st.Int(0) : 0;
  if (auto r = st.Done(); !r) return std::unexpected(r.error());
  return v;
}

Outcome<std::optional<std::string>> Db::Setting(const std::string& key) {
  Lease c = Read();
  Stmt st(c.db, "SELECT value FROM settings WHERE key = ?");
  st.Bind(1, key);
  std::optional<std::string> value;
  // An absent key gives an empty optional, not an error.
  if (st.Row()) value = st.Text(0);
  if (auto r = st.Done(); !r) return std::unexpected(r.error());
  return value;
}

Outcome<void> Db::SetSetting(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  Stmt st(db_,
          "INSERT INTO settings(key, value) VALUES(?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  // The upsert replaces the value of an existing key in one statement.
  return st.Bind(1, key).Bind(2, value).Run();
}

bool Db::SettingOn(const std::string& key) {
  // A read error and a missing key both count as off. "Yes" and "ON" count as on after
  // lowercasing.
  auto v = Setting(key);
  if (!v || !*v) return false;
  std::string s = **v;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "true" || s == "1" || s == "on" || s == "yes";
}

Outcome<int64_t> Db::AddCredential(const std::string& tenant,
                                   const std::vector<std::string>& scopes,
                                   const std::string& digest, int64_t now) {
  std::lock_guard lock(mu_);
  Stmt st(db_,
          "INSERT INTO credentials(tenant, type, scopes, digest, created_at) "
          "VALUES(?, 'tenant', ?, ?, ?)");
  if (auto r = st.Bind(1, tenant).Bind(2, JoinScopes(scopes)).Bind(3, digest).Bind(4, now).Run();
      !r) {
    return std::unexpected(r.error());
  }
  // The id is read while mu_ is still held, so it belongs to this insert and not to another write.
  return sqlite3_last_insert_rowid(db_);
}

Outcome<std::optional<CredentialRow>> Db::ActiveCredential(const std::string& digest) {
  Lease c = Read();
  // digest is UNIQUE, so at most one row can match, and a revoked credential is never returned.
  Stmt st(c.db,
          "SELECT id, tenant, type, scopes, created_at, revoked_at FROM credentials "
          "WHERE digest = ? AND revoked_at IS NULL");
  st.Bind(1, digest);
  std::optional<CredentialRow> row;
  if (st.Row()) row = ReadCredential(st);
  if (auto r = st.Done(); !r) return std::unexpected(r.error());
  return row;
}

Outcome<std::vector<CredentialRow>> Db::Credentials() {
  Lease c = Read();
  Stmt st(c.db,
          "SELECT id, tenant, type, scopes, created_at, revoked_at FROM credentials ORDER BY id");
  std::vector<CredentialRow> rows;
  while (st.Row()) rows.push_back(ReadCredential(st));
  if (auto r = st.Done(); !r) return std::unexpected(r.error());
  return rows;
}

Outcome<void> Db::RevokeCredential(int64_t id, int64_t now) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "UPDATE credentials SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL");
  if (auto r = st.Bind(1, now).Bind(2, id).Run(); !r) return r;
  // Zero changed rows covers both an unknown id and one that was already revoked.
  if (sqlite3_changes(db_) == 0) {
    return NotFound("no active credential with id " + std::to_string(id));
  }
  return {};
}

Outcome<void> Db::PutTemplate(const std::string& tenant, const std::string& path,
                              const std::string& content, int64_t now) {
  std::lock_guard lock(mu_);
  Stmt st(db_,
          "INSERT INTO templates(tenant, path, content, updated_at) VALUES(?, ?, ?, ?) "
          "ON CONFLICT(tenant, path) DO UPDATE SET content = excluded.content, "
          "updated_at = excluded.updated_at");
  return st.Bind(1, tenant).Bind(2, path).Bind(3, content).Bind(4, now).Run();
}

Outcome<std::optional<std::string>> Db::Template(const std::string& tenant,
                                                 const std::string& path) {
  Lease c = Read();
  Stmt st(c.db, "SELECT content FROM templates WHERE tenant = ? AND path = ?");
  st.Bind(1, tenant).Bind(2, path);
  std::optional<std::string> content;
  if (st.Row()) content = st.Text(0);
  if (auto r = st.Done(); !r) return std::unexpected(r.error());
  return content;
}

Outcome<std::optional<StoredFile>> Db::File(const std::string& tenant, const std::string& path) {
  Lease c = Read();
  Stmt st(c.db, "SELECT content, updated_at FROM templates WHERE tenant = ? AND path = ?");
  st.Bind(1, tenant).Bind(2, path);
  std::optional<StoredFile> file;
  if (st.Row()) {
    file = StoredFile{path, st.Text(0), 0, st.Int(1)};
    // The size is the byte length of the loaded content.
    file->size = static_cast<int64_t>(file->content.size());
  }
  if (auto r = st.Done(); !r) return std::unexpected(r.error());
  return file;
}

Outcome<std::vector<StoredFile>> Db::Files(const std::string& tenant) {
  Lease c = Read();
  Stmt st(c.db,
          "SELECT path, length(CAST(content AS BLOB)), updated_at FROM templates WHERE tenant = ? "
          "ORDER BY path");
  st.Bind(1, tenant);
  std::vector<StoredFile> files;
  while (st.Row()) files.push_back(StoredFile{st.Text(0), "", st.Int(1), st.Int(2)});
  if (auto r = st.Done(); !r) return std::unexpected(r.error());
  return files;
}

}  // namespace korvi::dev
