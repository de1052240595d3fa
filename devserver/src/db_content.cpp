// Content records: list with filters and paging, read, create, overwrite, delete.
#include <map>
#include <tuple>

#include "db.h"
#include "db_stmt.h"

namespace korvi::dev {
namespace {

// The order of these columns fixes the index of every value RecordFromRow reads: id is 0, covers
// 7, published_at 15 and updated_at 23. Adding or moving a column shifts every index after it.
constexpr const char* kColumns =
    "id, title, superscript, subtitle, summary, body, cover, covers, author, source, status, "
    "is_top, is_recommend, sort, fields, published_at, primary_cate, tag_names, link_url, "
    "seo_title, seo_keywords, seo_desc, created_at, updated_at";

// JSON text stored as a list is read with exceptions off. Text that fails to parse, or that parses
// to a non-array such as {}, gives [] instead of an error.
json ParseArray(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  return v.is_array() ? v : json::array();
}

// Turns one row of a kColumns select into the record shape. Ids become decimal strings, the flags
// become booleans, and covers and tag_names become arrays. cate_ids and tag_ids start empty here,
// and AttachLinks fills them afterwards.
json RecordFromRow(const Stmt& st) {
  json r;
  r["id"] = std::to_string(st.Int(0));
  r["title"] = st.Text(1);
  r["superscript"] = st.Text(2);
  r["subtitle"] = st.Text(3);
  r["summary"] = st.Text(4);
  r["body"] = st.Text(5);
  r["cover"] = st.Text(6);
  r["covers"] = ParseArray(st.Text(7));
  r["author"] = st.Text(8);
  r["source"] = st.Text(9);
  r["status"] = st.Text(10);
  r["is_top"] = st.Int(11) != 0;
  r["is_recommend"] = st.Int(12) != 0;
  r["sort"] = st.Int(13);
  r["fields"] = st.Text(14);
  // A NULL published_at is kept as JSON null rather than read as 0, so a missing time stays
  // distinct from time 0.
  r["published_at"] = st.Null(15) ? json(nullptr) : json(st.Int(15));
  // A primary_cate of 0 becomes "" and any other value becomes its decimal string, e.g. 12 gives
  // "12". A NULL also reads as 0 through Int.
  r["primary_cate"] = st.Int(16) ? std::to_string(st.Int(16)) : std::string();
  r["tag_names"] = ParseArray(st.Text(17));
  r["link_url"] = st.Text(18);
  r["seo_title"] = st.Text(19);
  r["seo_keywords"] = st.Text(20);
  r["seo_desc"] = st.Text(21);
  r["created_at"] = st.Int(22);
  r["updated_at"] = st.Int(23);
  r["cate_ids"] = json::array();
  r["tag_ids"] = json::array();
  return r;
}

// Binds the record's columns, title..seo_desc, starting at parameter `first`.
void BindRecord(Stmt& st, int first, const ContentInput& in) {
  // The lambdas bind 21 values to consecutive parameters. CreateContent passes first = 2, filling
  // 2..22; UpdateContent passes 1, filling 1..21. Both SQL texts depend on this order and count.
  int i = first;
  auto text = [&](const std::string& v) { st.Bind(i++, v); };
  auto num = [&](int64_t v) { st.Bind(i++, v); };
  auto list = [&](const std::vector<std::string>& v) {
    // A list is stored as compact JSON text. The replace handler substitutes invalid UTF-8 instead
    // of throwing.
    st.Bind(i++, json(v).dump(-1, ' ', false, json::error_handler_t::replace));
  };
  text(in.title), text(in.superscript), text(in.subtitle), text(in.summary), text(in.body);
  text(in.cover), list(in.covers), text(in.author), text(in.source), text(in.status);
  num(in.isTop), num(in.isRecommend), num(in.sort), text(in.fields);
  // An absent publishedAt still uses one parameter index, as NULL, so every later column keeps its
  // position.
  if (in.publishedAt) {
    num(*in.publishedAt);
  } else {
    st.BindNull(i++);
  }
  num(in.primaryCate), list(in.tagNames), text(in.linkUrl), text(in.seoTitle);
  text(in.seoKeywords), text(in.seoDesc);
}

// Fills cate_ids and tag_ids of the records in `byId`.
Outcome<void> AttachLinks(sqlite3* db, std::map<int64_t, json*>& byId) {
  if (byId.empty()) return {};
  std::string ids;
  // Joins the ordered map keys with commas, e.g. ids 3 and 7 give "3,7". The values are int64s
  // formatted by to_string, so only digits and signs reach the SQL text.
  for (const auto& [id, _] : byId) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  for (auto [table, column, member] : {std::tuple{"content_cates", "cate_id", "cate_ids"},
                                       std::tuple{"content_tags", "tag_id", "tag_ids"}}) {
    // Rows come sorted by content_id and then pos, so each record's list keeps the order
    // WriteLinks stored.
    Stmt st(db, std::string("SELECT content_id, ") + column + " FROM " + table +
                    " WHERE content_id IN (" + ids + ") ORDER BY content_id, pos");
    while (st.Row()) (*byId[st.Int(0)])[member].push_back(std::to_string(st.Int(1)));
    // Row returns false both at the end and on an error; Done tells the two apart.
    if (auto r = st.Done(); !r) return r;
  }
  return {};
}

}  // namespace

// Takes the connection as a parameter rather than using db_. Create and Update call it inside
// their write transaction, and GetContent calls it on a read lease.
Outcome<json> Db::LoadContent(sqlite3* db, const std::string& tenant, int64_t id) {
  Stmt st(db, std::string("SELECT ") + kColumns + " FROM contents WHERE id = ? AND tenant = ?");
  st.Bind(1, id).Bind(2, tenant);
  // With no row, Done tells an SQL failure (500) from a miss. A record that belongs to another
  // tenant counts as a miss (404).
  if (!st.Row()) {
    if (auto r = st.Done(); !r) return std::unexpected(r.error());
    return NotFound("content not found");
  }
  json record = RecordFromRow(st);
  // The map points at the local record, and AttachLinks fills its link lists in place before it is
  // returned.
  std::map<int64_t, json*> byId{{id, &record}};
  if (auto r = AttachLinks(db, byId); !r) return std::unexpected(r.error());
  return record;
}

// Each cate and tag id must exist for the same tenant. It runs one query per id. The first unknown
// id ends the check with a 400 that names the list, e.g. cate_ids holds an unknown id "42".
Outcome<void> Db::CheckRefs(const std::string& tenant, const ContentInput& in) {
  for (auto [ids, table, what] :
       {std::tuple{&in.cateIds, "cates", "cate_ids"}, std::tuple{&in.tagIds, "tags", "tag_ids"}}) {
    for (int64_t id : *ids) {
      Stmt st(db_, std::string("SELECT 1 FROM ") + table + " WHERE id = ? AND tenant = ?");
      st.Bind(1, id).Bind(2, tenant);
      bool found = st.Row();
      // Done is checked before found, so a query failure is reported as a 500 and not as an
      // unknown id.
      if (auto r = st.Done(); !r) return r;
      if (!found) {
        return BadRequest(std::string(what) + " holds an unknown id \"" + std::to_string(id) +
                          "\"");
      }
    }
  }
  return {};
}

// Replaces the links for both lists. It deletes every existing row for the content, then inserts
// the given ids with pos 0, 1, 2… in input order. An empty list leaves the content with no links
// of that kind.
Outcome<void> Db::WriteLinks(int64_t id, const ContentInput& in) {
  for (auto [ids, table, column] : {std::tuple{&in.cateIds, "content_cates", "cate_id"},
                                    std::tuple{&in.tagIds, "content_tags", "tag_id"}}) {
    Stmt del(db_, std::string("DELETE FROM ") + table + " WHERE content_id = ?");
    if (auto r = del.Bind(1, id).Run(); !r) return r;
    int64_t pos = 0;
    for (int64_t ref : *ids) {
      Stmt ins(db_, std::string("INSERT INTO ") + table + "(content_id, " + column +
                        ", pos) VALUES(?, ?, ?)");
      if (auto r = ins.Bind(1, id).Bind(2, ref).Bind(3, pos++).Run(); !r) return r;
    }
  }
  return {};
}

Outcome<json> Db::ListContents(const std::string& tenant, const ContentQuery& q) {
  // One WHERE clause serves both the count and the page query, so total counts every match and not
  // only the page.
  std::string where = " FROM contents c WHERE c.tenant = ?";
  // Every filter value is bound as text. args must stay in the same order as the "?" marks
  // appended to where.
  std::vector<std::string> args{tenant};
  if (!q.cateId.empty()) {
    where += " AND c.id IN (SELECT content_id FROM content_cates WHERE cate_id = ?)";
    args.push_back(q.cateId);
  }
  if (!q.tagId.empty()) {
    where += " AND c.id IN (SELECT content_id FROM content_tags WHERE tag_id = ?)";
    args.push_back(q.tagId);
  }
  if (!q.keyword.empty()) {
    where += " AND instr(lower(c.title), lower(?)) > 0";  // ASCII letters match in any case
    args.push_back(q.keyword);
  }
  if (!q.status.empty()) {
    where += " AND c.status = ?";
    args.push_back(q.status);
  }
  // These filters add no parameter, so the order of args is unaffected.
  if (q.top) where += " AND c.is_top = 1";
  if (q.recommend) where += " AND c.is_recommend = 1";

  // One read lease serves both selects and AttachLinks.
  Lease c = Read();
  int64_t total = 0;
  {
    Stmt st(c.db, "SELECT COUNT(*)" + where);
    for (size_t i = 0; i < args.size(); ++i) st.Bind(static_cast<int>(i + 1), args[i]);
    // COUNT(*) yields one row. If stepping fails, total stays 0 and Done reports the error.
    if (st.Row()) total = st.Int(0);
    if (auto r = st.Done(); !r) return std::unexpected(r.error());
  }
  json list = json::array();
  {
    Stmt st(c.db, std::string("SELECT ") + kColumns + where +
                      " ORDER BY c.is_top DESC, c.sort DESC, c.id DESC LIMIT ? OFFSET ?");
    int n = 1;
    for (const auto& a : args) st.Bind(n++, a);
    // LIMIT and OFFSET take the two parameters after the filters. With page 3 and size 10, the
    // offset is (3-1)*10 = 20.
    st.Bind(n, q.size);
    st.Bind(n + 1, (q.page - 1) * q.size);
    while (st.Row()) list.push_back(RecordFromRow(st));
    if (auto r = st.Done(); !r) return std::unexpected(r.error());
  }
  std::map<int64_t, json*> byId;
  // The string ids are parsed back to key the map. The pointers into list stay valid because list
  // does not grow after this point.
  for (auto& item : list) byId[std::stoll(item["id"].get<std::string>())] = &item;
  if (auto r = AttachLinks(c.db, byId); !r) return std::unexpected(r.error());
  return json{{"list", std::move(list)}, {"total", total}, {"page", q.page}, {"size", q.size}};
}

Outcome<json> Db::GetContent(const std::string& tenant, const std::string& id_text) {
  // An id that ParseId rejects is reported as 404, the same as a record that does not exist.
  auto id = ParseId(id_text);
  if (!id) return NotFound("content not found");
  Lease c = Read();
  return LoadContent(c.db, tenant, *id);
}

Outcome<json> Db::CreateContent(const std::string& tenant, const ContentInput& in, int64_t now) {
  // mu_ keeps writers on db_ one at a time. Any early return rolls back through the destructor of
  // Tx.
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.Begun()) return Refuse(500, std::string("database: ") + sqlite3_errmsg(db_));
  if (auto r = CheckRefs(tenant, in); !r) return std::unexpected(r.error());
  Stmt st(db_,
          "INSERT INTO contents(tenant, title, superscript, subtitle, summary, body, cover, "
          "covers, author, source, status, is_top, is_recommend, sort, fields, published_at, "
          "primary_cate, tag_names, link_url, seo_title, seo_keywords, seo_desc, created_at, "
          "updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?, ?)");
  st.Bind(1, tenant);
  BindRecord(st, 2, in);
  // created_at and updated_at both start at now.
  st.Bind(23, now).Bind(24, now);
  if (auto r = st.Run(); !r) return std::unexpected(r.error());
  // Gives the rowid of the INSERT just run on db_. Holding mu_ keeps other writes on this
  // connection from changing it in between.
  int64_t id = sqlite3_last_insert_rowid(db_);
  if (auto r = WriteLinks(id, in); !r) return std::unexpected(r.error());
  // Reads the record back inside the transaction, so the reply shows the stored values and links.
  // A failure here rolls everything back.
  auto record = LoadContent(db_, tenant, id);
  if (!record) return record;
  if (auto r = tx.Commit(); !r) return std::unexpected(r.error());
  return record;
}

Outcome<json> Db::UpdateContent(const std::string& tenant, const std::string& id_text,
                                const ContentInput& in, int64_t now) {
  auto id = ParseId(id_text);
  if (!id) return NotFound("content not found");
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.Begun()) return Refuse(500, std::string("database: ") + sqlite3_errmsg(db_));
  // A missing record, or one of another tenant, returns 404 before anything is written.
  if (auto existing = LoadContent(db_, tenant, *id); !existing) return existing;
  if (auto r = CheckRefs(tenant, in); !r) return std::unexpected(r.error());
  Stmt st(db_,
          "UPDATE contents SET title = ?, superscript = ?, subtitle = ?, summary = ?, body = ?, "
          "cover = ?, covers = ?, author = ?, source = ?, status = ?, is_top = ?, "
          "is_recommend = ?, sort = ?, fields = ?, published_at = ?, primary_cate = ?, "
          "tag_names = ?, link_url = ?, seo_title = ?, seo_keywords = ?, seo_desc = ?, "
          "updated_at = ? WHERE id = ? AND tenant = ?");
  BindRecord(st, 1, in);
  // created_at is left as it was. tenant is also part of the WHERE clause.
  st.Bind(22, now).Bind(23, *id).Bind(24, tenant);
  if (auto r = st.Run(); !r) return std::unexpected(r.error());
  if (auto r = WriteLinks(*id, in); !r) return std::unexpected(r.error());
  auto record = LoadContent(db_, tenant, *id);
  if (!record) return record;
  if (auto r = tx.Commit(); !r) return std::unexpected(r.error());
  return record;
}

Outcome<void> Db::DeleteContent(const std::string& tenant, const std::string& id_text) {
  auto id = ParseId(id_text);
  if (!id) return NotFound("content not found");
  std::lock_guard lock(mu_);
  // A single statement, so no Tx is used. sqlite3_changes of 0 means no row of this tenant had the
  // id, which gives 404.
  Stmt st(db_, "DELETE FROM contents WHERE id = ? AND tenant = ?");
  if (auto r = st.Bind(1, *id).Bind(2, tenant).Run(); !r) return r;
  if (sqlite3_changes(db_) == 0) return NotFound("content not found");
  return {};
}

}  // namespace korvi::dev
