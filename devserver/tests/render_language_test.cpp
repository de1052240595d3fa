// The template language as the stand-in previews it: layouts, tag forms,
// custom elements over a seeded store, placeholders, document completion,
// formatting elements and the warnings for forbidden constructs. Each case:
// source, pushed templates, data -> HTML and warnings.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "db.h"
#include "element_data.h"
#include "render/elements.h"
#include "render/render.h"
#include "seed.h"

namespace korvi::dev {
namespace {

using nlohmann::json;
using Files = std::map<std::string, std::string>;

// src renders as /pages/index.tpl unless Run is given another name; pushed maps absolute template
// paths to their text and is all the loader can find; error holds every warning in order, joined
// by "; ", or is empty.
struct Case {
  const char* src;
  Files pushed;
  const char* html;
  const char* error;
};

class RenderLanguage : public ::testing::Test {
 protected:
  // The in-memory database is opened anew for every test and two tenants are seeded alike, but
  // elements read only the "demo" tenant handed to StoreElementData.
  void SetUp() override {
    auto opened = Db::Open(":memory:");
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    ASSERT_TRUE(SeedDemo(*db, "demo", 1700000000));
    ASSERT_TRUE(SeedDemo(*db, "other", 1700000000));
  }

  // The loader refers to c.pushed, so it is valid only while c lives, which covers this call; an
  // unknown path yields nullopt, which the renderer reports as template not found.
  RenderOutput Run(const Case& c, const std::string& name = "/pages/index.tpl") {
    const Files& files = c.pushed;
    TemplateLoader loader = [&files](const std::string& p) -> std::optional<std::string> {
      auto it = files.find(p);
      return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    RenderOptions options;
    options.elements = StoreElementData(*db, "demo");
    return Render(c.src, name, data, loader, options);
  }

  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      RenderOutput out = Run(c);
      EXPECT_EQ(out.html, c.html) << c.src;
      EXPECT_EQ(out.error, c.error) << c.src;
    }
  }

  std::unique_ptr<Db> db;
  // The root data of every render; cate "phones" is what the <ARTICLE-LIST> case passes as
  // data-cate through {{cate}}.
  json data = {{"title", "Home"}, {"n", 2}, {"user", {{"name", "Ann"}}}, {"cate", "phones"}};
};

TEST_F(RenderLanguage, LayoutsBlocksAndParentInBothForms) {
  Files base = {{"/layout/base.tpl",
                 "<main>{{block \"head\"}}H{{/block}}|{{block \"content\"}}C{{/block}}</main>"}};
  // Inside /layout/two.tpl, "base.tpl" resolves against that template's own directory, /layout.
  Files nested = base;
  nested["/layout/two.tpl"] =
      "{{extends \"base.tpl\"}}{{block \"content\"}}two[{{parent}}]{{/block}}";
  // Names resolve against the page's directory /pages first and then the root, and ../ and
  // __ROOT__ climb out of it; text outside blocks in an extending page, such as "ignored", is
  // dropped. {{parent}} writes the block it overrides through every layer, and in a block with
  // nothing above it writes nothing. A template extending itself, or two extending each other,
  // stops with the chain of names; an extends inside {{if}} is refused and the rest still renders.
  Check({
      {"{{extends \"layout/base.tpl\"}}ignored{{block \"content\"}}{{title}}{{/block}}", base,
       "<main>H|Home</main>", ""},
      {"{{extends \"../layout/base.tpl\"}}{{block \"head\"}}<{{parent}}>{{/block}}", base,
       "<main><H>|C</main>", ""},
      {"<extend name=\"__ROOT__/layout/base.tpl\"></extend>\n<block name=\"content\">x<parent>"
       "</parent>y</block>",
       base, "<main>H|xCy</main>", ""},
      {"{{extends \"layout/two.tpl\"}}{{block \"content\"}}page({{parent}}){{/block}}", nested,
       "<main>H|page(two[C])</main>", ""},
      {"{{block \"alone\"}}default {{parent}}{{/block}}", {}, "default ", ""},
      {"{{extends \"index.tpl\"}}",
       {},
       "",
       "line 1: extends cycle: /pages/index.tpl -> /pages/index.tpl"},
      {"{{extends \"layout/a.tpl\"}}",
       {{"/layout/a.tpl", "{{extends \"b.tpl\"}}"}, {"/layout/b.tpl", "{{extends \"a.tpl\"}}"}},
       "",
       "/layout/b.tpl line 1: extends cycle: /pages/index.tpl -> /layout/a.tpl -> "
       "/layout/b.tpl -> /layout/a.tpl"},
      {"{{if n}}{{extends \"x.tpl\"}}{{/if}}a{{parent}}",
       {},
       "a",
       "line 1: extends must stand at the top level of a template; line 1: {{parent}} outside a "
       "block"},
  });
}

TEST_F(RenderLanguage, IncludesInBothFormsWithDataAndLookup) {
  // Both /pages/side.tpl and /side.tpl exist, so "side.tpl" from the page finds the one in its own
  // directory, while /partials/deep.tpl, which has no side.tpl beside it, falls back to the root
  // one.
  Files files = {
      {"/partials/card.tpl", "[{{name}}]"},
      {"/pages/side.tpl", "side:{{$data}}"},
      {"/partials/deep.tpl", "{{include \"./card.tpl\" user}}{{include \"side.tpl\" 1}}"},
      {"/side.tpl", "root-side:{{$data}}"},
      {"/loop.tpl", "{{include \"loop.tpl\"}}"}};
  // The tag form's data attribute passes the value itself when it is a single {{expression}}, as
  // {{user}} gives [Ann], and text when it mixes, as "n={{n}}" gives "side:n=2"; a missing
  // template lists every path tried, in order.
  Check({
      {"{{include \"side.tpl\" n}}|{{include \"/partials/card.tpl\" user}}", files, "side:2|[Ann]",
       ""},
      {"<include file=\"../partials/card.tpl\" data=\"{{user}}\"></include>", files, "[Ann]", ""},
      {"<include file=\"__DIR__/side.tpl\" data=\"n={{n}}\"/>", files, "side:n=2", ""},
      {"{{include \"partials/deep.tpl\"}}", files, "[Ann]root-side:1", ""},
      {"{{include \"nope.tpl\"}}", files, "",
       "line 1: include \"nope.tpl\": template not found (tried /pages/nope.tpl, /nope.tpl); "
       "templates are published with push_file"},
      {"<include data=\"x\">", files, "", "line 1: <include> needs a file attribute"},
      {"{{include \"/loop.tpl\"}}", files, "",
       "/loop.tpl line 1: include cycle stopped after 8 levels: /pages/index.tpl -> /loop.tpl -> "
       "/loop.tpl -> /loop.tpl -> /loop.tpl -> /loop.tpl -> /loop.tpl -> /loop.tpl -> /loop.tpl -> "
       "/loop.tpl"},
  });
}

// Element tag names match regardless of case. Inside <article> the record's own members, such as
// title, come before the page data's title; item is the record and, in a list, index or $index its
// position. Paging past the listed records, or a category with none listed, writes nothing. An
// element whose lookup fails or lacks a required attribute writes nothing while the text around it
// stays; an unknown member warns with the allowed list, and an unclosed element renders its body
// as plain text.
TEST_F(RenderLanguage, CustomElementsReadTheTenantsRecords) {
  Check({
      {"<article data-id=\"1\"><h1>{{title}}</h1><a href=\"__APP__{{item.detail_path}}\">"
       "{{item.fields.editor}}</a></article>",
       {},
       "<h1>公司荣获年度创新奖</h1><a href=\"/content/1\">王编辑</a>",
       ""},
      {"<ARTICLE-LIST data-cate=\"{{cate}}\" class=\"x\">{{index}}:{{item.title}};"
       "</ARTICLE-LIST>",
       {},
       "0:新款手机正式发布;",
       ""},
      {"<article-list data-cate=\"news\" data-size=\"1\" data-page=\"2\">{{$index}}{{item.id}}"
       "</article-list>|<article-list data-cate=\"6\">draft is not listed</article-list>",
       {},
       "|",
       ""},
      {"<cate-nav data-parent=\"products\">{{item.name}}({{len(item.children)}}) </cate-nav>",
       {},
       "手机(0) 配件(0) ",
       ""},
      {"<article>x</article>\n<article-list data-size=\"2\"></article-list>",
       {},
       "\n",
       "line 1: <article>: required attribute data-id is missing; line 2: <article-list>: "
       "required attribute data-cate is missing"},
      {"<article data-id=\"999\">x</article><article-list data-cate=\"nope\">y</article-list>",
       {},
       "",
       "line 1: <article>: data-id \"999\": no such content; line 1: <article-list>: data-cate "
       "\"nope\": no such category"},
      {"<article data-id=\"2\">{{item.title}}{{item.price}}</article>",
       {},
       "行业发展趋势报告发布",
       "line 1: <article>: field price is not one of its fields (id, title, subtitle, summary, "
       "cover, body, author, published_at, detail_path, fields)"},
      {"<article data-id=\"1\">unclosed",
       {},
       "unclosed",
       "line 1: unclosed <article>, missing </article>"},
  });
}

TEST_F(RenderLanguage, PlaceholdersFormattingElementsAndDocuments) {
  // Under these options __ROOT__ becomes /templates and __APP__ nothing, while __DIR__ is the
  // directory of the template it stands in, so it differs between the page and the included
  // partial.
  Files files = {{"/partials/img.tpl", "<img src=\"__DIR__/a.png\">"}};
  // A tag with an unquoted value is written again, its attributes sorted by name regardless of
  // case and bare values double-quoted, while single quotes stay; a tag with every value quoted
  // stays as written. A doctype makes the renderer complete the document with html, head and body,
  // putting title in the head; a fragment without doctype or html stays as it is.
  Check({
      {"<link href=\"__ROOT__/css/a.css\">__APP__/x {{include \"/partials/img.tpl\"}} __DIR__",
       files,
       "<link href=\"/templates/css/a.css\">/x <img src=\"/templates/partials/a.png\"> "
       "/templates/pages",
       ""},
      {"<a title=\"{{title}}\" href=\"/h\" class=c data-x>t</a><div title=\"t\" class=\"c\">"
       "</div><B ID=1 class='k'>b</B>",
       {},
       "<a class=\"c\" data-x href=\"/h\" title=\"Home\">t</a><div title=\"t\" class=\"c\">"
       "</div><B class='k' ID=\"1\">b</B>",
       ""},
      {"<!DOCTYPE html>\n<title>T</title><p>x</p>",
       {},
       "<!DOCTYPE html>\n<html><head><title>T</title></head><body><p>x</p></body></html>",
       ""},
      {"<html lang=\"en\"><head><meta charset=\"utf-8\"></head>\n<p>{{title}}</p></html>",
       {},
       "<html lang=\"en\"><head><meta charset=\"utf-8\"></head>\n<body><p>Home</p></body></html>",
       ""},
      {"<!doctype html><html><body>ok</body></html>",
       {},
       "<!doctype html><html><head></head><body>ok</body></html>",
       ""},
      {"<p>fragment</p>", {}, "<p>fragment</p>", ""},
  });
}

TEST_F(RenderLanguage, ForbiddenConstructsAreNamedWithTheirLine) {
  // Control tags inside attribute values warn at each opening and closing tag, yet their output
  // still renders. Inside <script>, values and included text are written unescaped, so the same
  // include writes < there and &lt; after the tag, while {{block}} is refused. A {% tag stays as
  // literal text, and an unknown filter or function writes nothing.
  Check({
      {"<div class=\"{{if n}}on{{/if}}\">\n<a href=\"{{each l}}x{{/each}}\">",
       {},
       "<div class=\"on\">\n<a href=\"x\">",
       "line 1: {{if}} inside an attribute: control structures and includes cannot be used in "
       "attributes; line 1: {{/if}} inside an attribute: control structures and includes cannot "
       "be used in attributes; line 2: {{each}} inside an attribute: control structures and "
       "includes cannot be used in attributes; line 2: {{/each}} inside an attribute: control "
       "structures and includes cannot be used in attributes"},
      {"<script>\nvar t = {{json(title)}};{{if n}}var n = {{n}};{{/if}}\n{{block \"x\"}}{{/block}}"
       "{{include \"/js.tpl\" \"<\"}}</script>{{include \"/js.tpl\" \"<\"}}",
       {{"/js.tpl", "var lt = '{{$data}}';"}},
       "<script>\nvar t = \"Home\";var n = 2;\nvar lt = '<';</script>var lt = '&lt;';",
       "line 3: {{block}} cannot be used inside <script> or <style>"},
      {"a {% if x %} b\n{{ title | shout }} {{ nofn(1) }}",
       {},
       "a {% if x %} b\n ",
       "line 1: unknown template syntax \"{%\": template tags are written {{ }}; line 2: unknown "
       "filter or function: shout; line 2: unknown filter or function: nofn"},
      {"ok {{ title", {}, "ok {{ title", "line 1: unclosed tag \"{{\""},
  });
}

TEST(RenderElementTable, ConfigListsTheTableAndDetailPathsEscapeTheId) {
  // The config's element list mirrors Elements() in order and in field count. FindElement ignores
  // case, so "Article-List" finds the second entry, and matches whole names only; DetailPath
  // percent-encodes space and slash so an id cannot add a path segment.
  auto cfg = EngineConfig();
  ASSERT_EQ(cfg["elements"].size(), Elements().size());
  for (size_t i = 0; i < Elements().size(); ++i) {
    EXPECT_EQ(cfg["elements"][i]["name"], Elements()[i].name);
    EXPECT_EQ(cfg["elements"][i]["fields"].size(), Elements()[i].fields.size());
  }
  EXPECT_EQ(FindElement("Article-List"), &Elements()[1]);
  EXPECT_EQ(FindElement("articles"), nullptr);
  EXPECT_EQ(DetailPath("42"), "/content/42");
  EXPECT_EQ(DetailPath("a b/c"), "/content/a%20b%2Fc");
}

TEST(RenderLimits, ElementsWithoutAStoreAndHostileMarkupStayBounded) {
  // Without a loader or an element provider, an element warns and writes nothing.
  RenderOutput none = Render("<article data-id=\"1\">x</article>", "", json::object(), nullptr);
  EXPECT_EQ(none.html, "");
  EXPECT_EQ(none.error, "line 1: <article>: no content store to read from");
  // Deep markup and unterminated tags are scanned once, not once per "<".
  std::string deep = "<!doctype html>";
  // Each round opens a div and an a and starts an attribute value that never closes; the output is
  // held to twice the input size.
  for (int i = 0; i < 200000; ++i) deep += "<div><a x=\"";
  RenderOutput out = Render(deep, "", json::object(), nullptr);
  EXPECT_LE(out.html.size(), 2 * deep.size());
  std::string tags;
  // Each round leaves an <article-list> unclosed and without data-cate, so the render must come
  // back with warnings.
  for (int i = 0; i < 100000; ++i) tags += "<b a=1 b=2>{{x}}<article-list>";
  EXPECT_FALSE(Render(tags, "", json::object(), nullptr).error.empty());
}

}  // namespace
}  // namespace korvi::dev
