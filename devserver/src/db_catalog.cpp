// Categories, their custom field definitions, and tags.
#include <cctype>
#include <map>

#include "db.h"
#include "db_stmt.h"

namespace korvi::dev {
namespace {

// Expects the columns id, parent_id, name, slug, type, status, sort, in that order. Ids go out as
// decimal strings, and a top-level category has "" as parent_id.
json CateObject(const Stmt& st) {
  json parent = st.Null(1) ? json("") : json(std::to_string(st.Int(1)));
  return json{{"id", std::to_string(st.Int(0))},
              {"parent_id", parent},
              {"name", st.Text(2)},
              {"slug", st.Text(3)},
              {"type", st.Text(4)},
              {"status", st.Text(5)},
              {"sort", st.Int(6)}};
}

// A slug from the ASCII letters and digits of a name; empty when it has none.
std::string Slugify(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Strips spaces, tabs and line breaks from both ends, and returns "" for an all-whitespace string.
std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

json TagObject(int64_t id, const std::string& name, const std::string& slug) {
  return json{{"id", std::to_string(id)}, {"name", name}, {"slug", slug}};
}

}  // namespace

Outcome<int64_t> Db::AddCate(const std::string& tenant, std::optional<int64_t> parent,
                             const std::string& name, const std::string& slug,
                             const std::string& type, int64_t sort) {
  std::lock_guard lock(mu_);
  Stmt st(db_,
          "INSERT INTO cates(tenant, parent_id, name, slug, type, sort) VALUES(?, ?, ?, ?, ?, ?)");
  st.Bind(1, tenant);
  // The parent is bound as given, or as NULL for a top-level category. status takes the column
  // default 'enabled'.
  if (parent) {
    st.Bind(2, *parent);
  } else {
    st.BindNull(2);
  }
  if (auto r = st.Bind(3, name).Bind(4, slug).Bind(5, type).Bind(6, sort).Run(); !r) {
    return std::unexpected(r.error());
  }
  return sqlite3_last_insert_rowid(db_);
}

Outcome<void> Db::AddCateField(const std::string& tenant, int64_t cate, const CateFieldDef& f) {
  std::lock_guard lock(mu_);
  // INSERT ... SELECT inserts only when the category belongs to the tenant. Another tenant's id
  // inserts nothing and ends in NotFound below.
  Stmt st(db_,
          "INSERT INTO cate_fields(cate_id, key, label, type, required, options, sort) "
          "SELECT id, ?, ?, ?, ?, ?, ? FROM cates WHERE id = ? AND tenant = ?");
  // The options list is stored as the text of a JSON array, which CateFields parses back.
  json options = f.options;
  if (auto r = st.Bind(1, f.key)
                   .Bind(2, f.label)
                   .Bind(3, f.type)
                   .Bind(4, int64_t{f.required})
                   .Bind(5, options.dump())
                   .Bind(6, f.sort)
                   .Bind(7, cate)
                   .Bind(8, tenant)
                   .Run();
      !r) {
    return r;
  }
  if (sqlite3_changes(db_) == 0) return NotFound("category not found");
  return {};
}

Outcome<json> Db::CateTree(const std::string& tenant) {
  Lease c = Read();
  Stmt st(c.db,
          "SELECT id, parent_id, name, slug, type, status, sort FROM cates WHERE tenant = ? "
          "ORDER BY sort, id");
  st.Bind(1, tenant);
  std::vector<json> nodes;
  std::map<int64_t, size_t> index;  // id -> position in nodes
  std::vector<std::optional<int64_t>> parents;
  while (st.Row()) {
    index[st.Int(0)] = nodes.size();
    parents.push_back(st.Null(1) ? std::nullopt : std::optional<int64_t>(st.Int(1)));
    json node = CateObject(st);
    node["children"] = json::array();
    nodes.push_back(std::move(node));
  }
  if (auto r = st.Done(); !r) return std::unexpected(r.error());
  // Children are attached deepest-first so each subtree is complete when it moves.
  std::vector<int> depth(nodes.size(), 0);
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::optional<int64_t> p = parents[i];
    // Depth is the number of known ancestors. The 64-step guard ends the walk on a parent chain
    // that loops, and a parent outside this tenant's rows stops it.
    for (int guard = 0; p && index.count(*p) && guard < 64; ++guard) {
      ++depth[i];
      p = parents[index[*p]];
    }
  }
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // stable_sort keeps the sort, id order among nodes of equal depth. For A ← B ← C the depths are
  // 0, 1, 2 and the order is C, B, A, so C moves into B before B moves into A.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return depth[a] > depth[b]; });
  std::vector<std::vector<size_t>> kids(nodes.size());
  // Children are collected in row order, so siblings keep the sort, id order.
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (parents[i] && index.count(*parents[i])) kids[index[*parents[i]]].push_back(i);
  }
  for (size_t i : order) {
    for (size_t k : kids[i]) nodes[i]["children"].push_back(std::move(nodes[k]));
  }
  json roots = json::array();
  for (size_t i = 0; i < nodes.size(); ++i) {
    // A category whose parent is missing from the tenant's rows appears as a root instead of being
    // dropped.
    if (!parents[i] || !index.count(*parents[i])) roots.push_back(std::move(nodes[i]));
  }
  return roots;
}

Outcome<json> Db::CateFields(const std::string& tenant, const std::string& id_text) {
  auto id = ParseId(id_text);
  // A malformed id is answered exactly like an unknown one.
  if (!id) return NotFound("category not found");
  Lease c = Read();
  Stmt cate(c.db,
            "SELECT id, parent_id, name, slug, type, status, sort FROM cates "
            "WHERE id = ? AND tenant = ?");
  cate.Bind(1, *id).Bind(2, tenant);
  if (!cate.Row()) {
    // Done is still called when there is no row, so a step error is reported instead of a plain
    // not-found.
    if (auto r = cate.Done(); !r) return std::unexpected(r.error());
    return NotFound("category not found");
  }
  json out{{"cate", CateObject(cate)}, {"fields", json::array()}};
  // Field rows are read by category id alone; the tenant was already checked on the category
  // above.
  Stmt st(c.db,
          "SELECT key, label, type, required, options, sort FROM cate_fields WHERE cate_id = ? "
          "ORDER BY sort, id");
  st.Bind(1, *id);
  while (st.Row()) {
    json options = json::parse(st.Text(4), nullptr, false);
    // Stored options that do not parse become an empty list rather than failing the whole call.
    if (options.is_discarded()) options = json::array();
    out["fields"].push_back(json{{"key", st.Text(0)},
                                 {"label", st.Text(1)},
                                 {"type", st.Text(2)},
                                 {"required", st.Int(3) != 0},
                                 {"options", options},
                                 {"sort", st.Int(5)}});
  }
  if (auto r = st.Done(); !r) return std::unexpected(r.error());
  return out;
}

Outcome<json> Db::Tags(const std::string& tenant) {
  Lease c = Read();
  Stmt st(c.db, "SELECT id, name, slug FROM tags WHERE tenant = ? ORDER BY id");
  st.Bind(1, tenant);
  json out = json::array();
  while (st.Row()) out.push_back(TagObject(st.Int(0), st.Text(1), st.Text(2)));
  if (auto r = st.Done(); !r) return std::unexpected(r.error());
  return out;
}

Outcome<json> Db::EnsureTag(const std::string& tenant, const std::string& raw_name,
                            const std::string& raw_slug) {
  std::string name = Trim(raw_name);
  if (name.empty()) return BadRequest("name is required");
  // The lookup and the insert both run under mu_, so two calls with the same name cannot both miss
  // and then both insert.
  std::lock_guard lock(mu_);
  {
    Stmt st(db_, "SELECT id, name, slug FROM tags WHERE tenant = ? AND name = ?");
    st.Bind(1, tenant).Bind(2, name);
    // An existing tag is returned as stored, and the given slug is ignored.
    if (st.Row()) return TagObject(st.Int(0), st.Text(1), st.Text(2));
    if (auto r = st.Done(); !r) return std::unexpected(r.error());
  }
  Tx tx(db_);
  if (!tx.Begun()) return Refuse(500, std::string("database: ") + sqlite3_errmsg(db_));
  std::string slug = Trim(raw_slug);
  // With no slug given and no ASCII letter or digit in the name, the slug is empty at insert. It
  // is then replaced with "tag-<id>" once the id is known, for example "tag-7".
  if (slug.empty()) slug = Slugify(name);
  Stmt ins(db_, "INSERT INTO tags(tenant, name, slug) VALUES(?, ?, ?)");
  if (auto r = ins.Bind(1, tenant).Bind(2, name).Bind(3, slug).Run(); !r) {
    return std::unexpected(r.error());
  }
  int64_t id = sqlite3_last_insert_rowid(db_);
  if (slug.empty()) {
    slug = "tag-" + std::to_string(id);
    Stmt up(db_, "UPDATE tags SET slug = ? WHERE id = ?");
    if (auto r = up.Bind(1, slug).Bind(2, id).Run(); !r) return std::unexpected(r.error());
  }
  if (auto r = tx.Commit(); !r) return std::unexpected(r.error());
  return TagObject(id, name, slug);
}

Outcome<bool> Db::TenantHasCates(const std::string& tenant) {
  Lease c = Read();
  Stmt st(c.db, "SELECT 1 FROM cates WHERE tenant = ? LIMIT 1");
  st.Bind(1, tenant);
  // LIMIT 1 stops at the first row; a row means the tenant has at least one category.
  bool has = st.Row();
  if (auto r = st.Done(); !r) return std::unexpected(r.error());
  return has;
}

}  // namespace korvi::dev
