// The stand-in's store: one SQLite connection for writes, guarded by a
// mutex, so that writes are serialised and none is lost; reads run side by
// side on a pool of read connections (the database is in WAL mode, so a
// read sees every write committed before it began). An in-memory database
// has no pool: its reads take the write connection. Every tenant-owned
// row is read and written only through its tenant; an id of another tenant
// behaves exactly like an id that does not exist.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "content.h"
#include "fault.h"

namespace korvi::dev {

using nlohmann::json;

struct CredentialRow {
  int64_t id = 0;
  std::string tenant;
  std::string type;
  std::vector<std::string> scopes;
  int64_t createdAt = 0;
  std::optional<int64_t> revokedAt;
};

// A pushed file as the site and its index see it.
struct StoredFile {
  std::string path;
  std::string content;  // empty in listings
  int64_t size = 0;
  int64_t updatedAt = 0;
};

struct CateFieldDef {
  std::string key, label, type;
  bool required = false;
  std::vector<std::string> options;
  int64_t sort = 0;
};

class Db {
 public:
  // Opens (creating if needed) the database at `path`; ":memory:" keeps it in
  // memory. Applies pending schema migrations in order.
  static Result<std::unique_ptr<Db>> Open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Outcome<int64_t> SchemaVersion();

  // Global settings.
  Outcome<std::optional<std::string>> Setting(const std::string& key);
  Outcome<void> SetSetting(const std::string& key, const std::string& value);
  // True when the setting holds true, 1, on or yes (any case).
  bool SettingOn(const std::string& key);

  // Access credentials; only the SHA-256 hex digest of each is stored.
  Outcome<int64_t> AddCredential(const std::string& tenant, const std::vector<std::string>& scopes,
                                 const std::string& digest, int64_t now);
  Outcome<std::optional<CredentialRow>> ActiveCredential(const std::string& digest);
  Outcome<std::vector<CredentialRow>> Credentials();
  Outcome<void> RevokeCredential(int64_t id, int64_t now);

  // Uploaded templates, per tenant.
  Outcome<void> PutTemplate(const std::string& tenant, const std::string& path,
                            const std::string& content, int64_t now);
  Outcome<std::optional<std::string>> Template(const std::string& tenant, const std::string& path);
  // One pushed file with its time; every pushed file of the tenant by path
  // (contents left empty).
  Outcome<std::optional<StoredFile>> File(const std::string& tenant, const std::string& path);
  Outcome<std::vector<StoredFile>> Files(const std::string& tenant);

  // Categories and tags (db_catalog.cpp).
  Outcome<int64_t> AddCate(const std::string& tenant, std::optional<int64_t> parent,
                           const std::string& name, const std::string& slug,
                           const std::string& type, int64_t sort);
  Outcome<void> AddCateField(const std::string& tenant, int64_t cate, const CateFieldDef& f);
  Outcome<json> CateTree(const std::string& tenant);
  Outcome<json> CateFields(const std::string& tenant, const std::string& id);
  Outcome<json> Tags(const std::string& tenant);
  // The tag with this name, created (with `slug` or a derived one) if missing.
  Outcome<json> EnsureTag(const std::string& tenant, const std::string& name,
                          const std::string& slug);
  Outcome<bool> TenantHasCates(const std::string& tenant);

  // Content records (db_content.cpp).
  Outcome<json> ListContents(const std::string& tenant, const ContentQuery& q);
  Outcome<json> GetContent(const std::string& tenant, const std::string& id);
  Outcome<json> CreateContent(const std::string& tenant, const ContentInput& in, int64_t now);
  Outcome<json> UpdateContent(const std::string& tenant, const std::string& id,
                              const ContentInput& in, int64_t now);
  Outcome<void> DeleteContent(const std::string& tenant, const std::string& id);

 private:
  // A connection for one call: a pooled read connection, or the write
  // connection under its lock.
  class Lease {
   public:
    Lease(Db& owner, sqlite3* pooled);  // null: the write connection
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    sqlite3* db;

   private:
    Db& owner_;
    bool pooled_;
  };
  Lease Read();

  explicit Db(sqlite3* handle) : db_(handle) {}
  Result<void> Migrate();
  // One record on `db` (the caller holds it).
  Outcome<json> LoadContent(sqlite3* db, const std::string& tenant, int64_t id);
  Outcome<void> CheckRefs(const std::string& tenant, const ContentInput& in);
  Outcome<void> WriteLinks(int64_t id, const ContentInput& in);

  sqlite3* db_;
  std::mutex mu_;
  // The read pool: connections opened as needed up to kReaders, idle ones
  // in `idle_`; none for an in-memory database (empty `path_`).
  static constexpr std::size_t kReaders = 32;
  std::string path_;
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::vector<sqlite3*> idle_;
  std::size_t readers_ = 0;
};

// A decimal id as sent in a path or body ("12"); nothing else is an id.
std::optional<int64_t> ParseId(const std::string& text);

}  // namespace korvi::dev
