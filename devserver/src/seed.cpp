/*
 * Fills a tenant with a demo site through the store: two category trees with typed custom fields,
 * a single page category, three tags and five content records linked to them. Before writing
 * anything it asks whether the tenant already has categories, and if so returns false. Categories
 * are created parents first, then the tags, then the records that point at both. Each store error
 * ends the seeding and is returned as it stands; true comes back only after every step succeeded.
 */
#include "seed.h"

namespace korvi::dev {

Outcome<bool> SeedDemo(Db& db, const std::string& tenant, int64_t now) {
  auto has = db.TenantHasCates(tenant);
  if (!has) return std::unexpected(has.error());
  // A tenant with any category counts as already seeded, so calling this again on the same tenant
  // adds nothing and reports false.
  if (*has) return false;

  struct CateSpec {
    const char* name;
    const char* slug;
    const char* type;
    std::vector<CateFieldDef> fields;
  };
  // Creates one category and then its field definitions in order; the first failing field ends the
  // loop and its error is returned in place of the new id.
  auto add = [&](std::optional<int64_t> parent, const CateSpec& s,
                 int64_t sort) -> Outcome<int64_t> {
    auto id = db.AddCate(tenant, parent, s.name, s.slug, s.type, sort);
    if (!id) return id;
    for (const auto& f : s.fields) {
      if (auto r = db.AddCateField(tenant, *id, f); !r) return std::unexpected(r.error());
    }
    return id;
  };

  auto news = add(std::nullopt,
                  {"新闻中心",
                   "news",
                   "list",
                   {{"source_url", "原文链接", "url", false, {}, 1},
                    {"editor", "责任编辑", "text", false, {}, 2}}},
                  1);
  // news and products are checked at once because their ids are dereferenced as parents just
  // below; the leaf categories are checked together afterwards.
  if (!news) return std::unexpected(news.error());
  auto company = add(*news, {"公司新闻", "company-news", "list", {}}, 1);
  auto industry = add(*news, {"行业动态", "industry", "list", {}}, 2);
  auto products = add(std::nullopt,
                      {"产品中心",
                       "products",
                       "list",
                       {{"price", "价格", "number", true, {}, 1},
                        {"color", "颜色", "select", false, {"黑色", "白色", "蓝色"}, 2},
                        {"release_date", "上市日期", "date", false, {}, 3}}},
                      2);
  if (!products) return std::unexpected(products.error());
  auto phones = add(*products,
                    {"手机",
                     "phones",
                     "list",
                     {{"price", "价格", "number", true, {}, 1},
                      {"storage", "存储容量", "select", true, {"128G", "256G", "512G"}, 2}}},
                    1);
  auto accessories = add(*products, {"配件", "accessories", "list", {}}, 2);
  auto about = add(std::nullopt, {"关于我们", "about", "page", {}}, 3);
  for (const auto* r : {&company, &industry, &phones, &accessories, &about}) {
    if (!*r) return std::unexpected(r->error());
  }

  std::vector<int64_t> tags;
  // The tags get empty slugs, and their order fixes the indices used below: tags[0] is the first
  // name, tags[1] the second, tags[2] the third.
  for (const char* name : {"热门", "推荐", "新品"}) {
    auto t = db.EnsureTag(tenant, name, "");
    if (!t) return std::unexpected(t.error());
    // The store hands the tag's id back as a JSON string, so it is parsed to an integer here; an
    // id that is not numeric makes stoll throw.
    tags.push_back(std::stoll((*t)["id"].get<std::string>()));
  }

  auto content = [&](const char* title, int64_t cate, std::vector<int64_t> tag_ids,
                     const char* status, const char* fields, bool top) -> Outcome<void> {
    ContentInput in;
    in.title = title;
    in.summary = std::string(title) + "的摘要。";
    in.body = std::string("<p>") + title + "的正文。</p>";
    in.author = "编辑部";
    in.status = status;
    in.isTop = top;
    in.fields = fields;
    in.cateIds = {cate};
    in.primaryCate = cate;
    in.tagIds = std::move(tag_ids);
    // Only published records get a publication time, so the draft record is created without one.
    if (in.status == "published") in.publishedAt = now;
    auto r = db.CreateContent(tenant, in, now);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Elements of a braced list are evaluated left to right, so the five records are created in this
  // order, and all five are attempted before any failure is looked at.
  std::vector<Outcome<void>> steps = {
      content("公司荣获年度创新奖", *company, {tags[0]}, "published", R"({"editor":"王编辑"})",
              true),
      content("行业发展趋势报告发布", *industry, {tags[1]}, "published",
              R"({"source_url":"https://example.com/report"})", false),
      content("新款手机正式发布", *phones, {tags[0], tags[2]}, "published",
              R"({"price":3999,"storage":"256G"})", false),
      content("无线充电器上架", *accessories, {tags[2]}, "draft", "{}", false),
      content("公司简介", *about, {}, "published", "{}", false),
  };
  for (auto& s : steps) {
    if (!s) return std::unexpected(s.error());
  }
  return true;
}

}  // namespace korvi::dev
