// The template renderer as api/render and the site pages use it: output forms,
// expressions, filters, blocks, errors, limits, includes and how a render went.
#include "render/render.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "render/elements.h"

namespace korvi::dev {
namespace {

using nlohmann::json;

// Values chosen for the cases below: name holds markup, an ampersand and quotes to show escaping;
// title carries spaces for trim; n is an integer and price a float; empty is the falsy string;
// tags, items and map drive loops and contains; html is text meant to be printed raw.
const json kData = {{"name", "<b>Ann & \"Bo\"</b>"},
                    {"title", "  Hello World  "},
                    {"n", 3},
                    {"price", 2.5},
                    {"empty", ""},
                    {"tags", {"a", "b", "c"}},
                    {"user", {{"profile", {{"city", "Oslo"}}}, {"roles", {"admin", "dev"}}}},
                    {"items", {{{"t", "x"}}, {{"t", "y"}}}},
                    {"map", {{"k1", "v1"}, {"k2", "v2"}}},
                    {"html", "<i>hi</i>"}};

// Renders as "page.tpl" with no loader, so every include and extends is not found; each case is a
// render of its own.
RenderOutput R(const std::string& src, const json& data = kData) {
  return Render(src, "page.tpl", data, nullptr);
}

struct Case {
  const char* src;
  const char* html;
};

TEST(RenderOutputForms, EscapesByDefaultAndWritesRawOnRequest) {
  const Case cases[] = {
      {"{{name}}", "&lt;b&gt;Ann &amp; &#34;Bo&#34;&lt;/b&gt;"},
      {"{{ html }}", "&lt;i&gt;hi&lt;/i&gt;"},
      {"{{#html}}", "<i>hi</i>"},
      {"{{ html(html) }}", "<i>hi</i>"},
      {"{{raw(html)}}", "<i>hi</i>"},
      {"{{ html | raw }}", "<i>hi</i>"},
      {"{{ html | raw | upper }}", "&lt;I&gt;HI&lt;/I&gt;"},  // a later filter makes it text again
      {"a{{! a comment }}b{{/* another\n one */}}c<!-- kept -->", "abc<!-- kept -->"},
      {"<script>var s = {{ json(name) }};</script>{{name}}",
       "<script>var s = \"\\u003cb\\u003eAnn \\u0026 \\\"Bo\\\"\\u003c/b\\u003e\";</script>"
       "&lt;b&gt;Ann &amp; &#34;Bo&#34;&lt;/b&gt;"},
      {"<style>p{content:'{{html}}'}</style>", "<style>p{content:'<i>hi</i>'}</style>"},
      {"<a href=\"__APP__/content/1\">x</a>", "<a href=\"/content/1\">x</a>"},
  };
  for (const auto& c : cases) {
    RenderOutput out = R(c.src);
    EXPECT_EQ(out.html, c.html) << c.src;
    EXPECT_EQ(out.error, "") << c.src;
  }
}

TEST(RenderExpressions, LiteralsAccessAndOperators) {
  // A missing path, an index past the end and a negative index print nothing, without a warning;
  // null and nil print nothing, true prints "true". Division keeps a fraction, 7 / 2 = 3.5, and an
  // integral result prints without decimals, 8 / 2 = 4; "a" + n joins as text; n == 3.0 compares
  // by value across integer and float; || yields the first truthy operand itself, here "fallback".
  const Case cases[] = {
      {"{{ user.profile.city }}", "Oslo"},
      {"{{ user[\"profile\"]['city'] }}", "Oslo"},
      {"{{ user.roles[1] }}|{{ tags.0 }}|{{ items[1].t }}", "dev|a|y"},
      {"{{ tags[9] }}|{{ missing.deep.path }}|{{ tags[-1] }}", "||"},
      {"{{ \"s\" }}{{ 's' }}{{ `s` }}{{ 42 }}{{ 1.5 }}{{ true }}{{ null }}{{ nil }}",
       "sss421.5true"},
      {"{{ n + 2 }} {{ n * price }} {{ 7 / 2 }} {{ 8 / 2 }} {{ 7 % 4 }} {{ -n }}",
       "5 7.5 3.5 4 3 -3"},
      {"{{ \"a\" + n }}", "a3"},
      {"{{ n > 2 && empty == \"\" }} {{ !empty }} {{ n == 3.0 }}", "true true true"},
      {"{{ empty || \"fallback\" }} {{ n > 5 ? \"big\" : \"small\" }}", "fallback small"},
      {"{{ (n + 1) * 2 }}", "8"},
  };
  for (const auto& c : cases) {
    RenderOutput out = R(c.src);
    EXPECT_EQ(out.html, c.html) << c.src;
    EXPECT_EQ(out.error, "") << c.src;
  }
}

TEST(RenderFilters, BuiltInsChainAndTakeArguments) {
  // A pipe hands the value on its left in as the first argument: "xxhixx" | trim("x") is
  // trim("xxhixx", "x"). contains looks for a substring in text, an element in an array and a key
  // in an object. len counts characters, so the two-character text gives 2, and split with an
  // empty separator cuts into characters; a missing value has length 0. default swaps in its
  // argument for the empty string but keeps n.
  const Case cases[] = {
      {"{{ title | trim | upper }}", "HELLO WORLD"},
      {"{{ lower(\"AbC\") }}", "abc"},
      {"{{ \"xxhixx\" | trim(\"x\") }}", "hi"},
      {"{{ \"prefix-body\" | trimPrefix(\"prefix-\") }}|{{ \"a.tpl\" | trimSuffix(\".tpl\") }}",
       "body|a"},
      {"{{ \"a-b-c\" | replace(\"-\", \"+\") }}", "a+b+c"},
      {"{{ \"ab\" | repeat(3) }}", "ababab"},
      {"{{ \"hello\" | contains(\"ell\") }} {{ tags | contains(\"b\") }} {{ map | contains(\"k2\") "
       "}}",
       "true true true"},
      {"{{ \"hello\" | hasPrefix(\"he\") }} {{ \"hello\" | hasSuffix(\"x\") }}", "true false"},
      {"{{ tags | join(\" / \") }}", "a / b / c"},
      {"{{ \"x,y,z\" | split(\",\") | join(\"\") }} {{ len(split(\"你好\", \"\")) }}", "xyz 2"},
      {"{{ len(\"你好\") }} {{ tags | len }} {{ len(map) }} {{ len(missing) }}", "2 3 2 0"},
      {"{{ empty | default(\"none\") }} {{ n | default(9) }}", "none 3"},
      {"{{#json(map)}}", "{\"k1\":\"v1\",\"k2\":\"v2\"}"},
  };
  for (const auto& c : cases) {
    RenderOutput out = R(c.src);
    EXPECT_EQ(out.html, c.html) << c.src;
    EXPECT_EQ(out.error, "") << c.src;
  }
}

TEST(RenderBlocks, IfEachAndFor) {
  // {{else if}} and {{elseif}} are both accepted. each binds value then index, or falls back to
  // $value and $index; over a map the second name is the key, with keys in nlohmann's sorted
  // order. for takes "of" for values and "in" for value and index. A loop over a missing value
  // renders and warns nothing, and nested loops each keep their own variable.
  const Case cases[] = {
      {"{{if n > 5}}big{{else if n > 2}}mid{{else}}small{{/if}}", "mid"},
      {"{{if empty}}x{{elseif missing}}y{{else}}z{{/if}}", "z"},
      {"{{each tags as t i}}{{i}}={{t}};{{/each}}", "0=a;1=b;2=c;"},
      {"{{each tags as t}}{{$index}}{{t}}{{/each}}", "0a1b2c"},
      {"{{each tags}}{{$value}}{{/each}}", "abc"},
      {"{{each map as v k}}{{k}}:{{v}} {{/each}}", "k1:v1 k2:v2 "},
      {"{{for it of items}}{{it.t}}{{/for}}|{{for it, i in items}}{{i}}{{/for}}", "xy|01"},
      {"{{each missing}}never{{/each}}ok", "ok"},
      {"{{each items as it}}{{each tags as t}}{{it.t}}{{t}}{{/each}},{{/each}}", "xaxbxc,yaybyc,"},
  };
  for (const auto& c : cases) {
    RenderOutput out = R(c.src);
    EXPECT_EQ(out.html, c.html) << c.src;
    EXPECT_EQ(out.error, "") << c.src;
  }
}

TEST(RenderErrors, BrokenConstructsAreNamedAndTheRestRenders) {
  // A missing layout drops the whole page; every other fault drops only its own tag and the text
  // around it renders. An unknown filter prints nothing, a call with the wrong arguments quotes
  // its signature, an unclosed {{ stays as literal text, an unclosed {{if}} still renders its body
  // and a stray closing tag is dropped; division by zero and looping over a number write nothing
  // for their tag.
  struct ErrCase {
    const char* src;
    const char* html;
    const char* error;
  } cases[] = {
      {"{{extends \"layout.tpl\"}}A{{name | upper}}", "",
       "line 1: extends \"layout.tpl\": template not found (tried /layout.tpl); templates are "
       "published with push_file"},
      {"a{{parent}}b", "ab", "line 1: {{parent}} outside a block"},
      {"{{block \"main\"}}default{{/block}}", "default", ""},
      {"ok\n{{ name | shout }}!", "ok\n!", "line 2: unknown filter or function: shout"},
      {"{{ upper() }}", "", "line 1: upper: wants upper(s)"},
      {"x {{ name", "x {{ name", "line 1: unclosed tag \"{{\""},
      {"{{if n}}yes", "yes", "line 1: unclosed {{if n}}, missing {{/if}}"},
      {"a{{/each}}b", "ab", "line 1: unexpected {{/each}}"},
      {"{{ 1 + }}z", "z", "line 1: expression expected in {{1 +}}"},
      {"{{ n / 0 }}", "", "line 1: division by zero"},
      {"{{each n}}x{{/each}}", "", "line 1: cannot loop over a number"},
      {"{{include \"nope.tpl\"}}", "",
       "line 1: include \"nope.tpl\": template not found (tried /nope.tpl); templates are "
       "published with push_file"},
  };
  for (const auto& c : cases) {
    RenderOutput out = R(c.src);
    EXPECT_EQ(out.html, c.html) << c.src;
    EXPECT_EQ(out.error, c.error) << c.src;
  }
}

TEST(RenderLimits, HostileInputIsCappedNeverCrashesOrHangs) {
  // Four bytes a billion times would pass the 1048576-byte string cap, so repeat is refused: the
  // tag writes nothing and "tail" still renders.
  RenderOutput big = R("{{ \"abcd\" | repeat(1000000000) }}tail");
  EXPECT_EQ(big.html, "tail");
  EXPECT_EQ(big.error, "line 1: repeat: result exceeds 1048576 bytes");

  std::string deep_blocks;
  // 5000 nested {{if}} pass the 64-block cap. 5000 parentheses and a chain of 100000 additions
  // both report an expression nested too deeply, so a long chain of operators counts as nesting
  // just as parentheses do; 20000 unclosed loops must warn.
  for (int i = 0; i < 5000; ++i) deep_blocks += "{{if 1}}";
  RenderOutput blocks = R(deep_blocks + "x");
  EXPECT_NE(blocks.error.find("blocks nested deeper than 64"), std::string::npos);

  std::string deep_parens = std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_NE(R("{{" + deep_parens + "}}").error.find("expression nested too deeply"),
            std::string::npos);

  std::string long_chain = "{{ n";
  for (int i = 0; i < 100000; ++i) long_chain += " + n";
  EXPECT_NE(R(long_chain + " }}").error.find("expression nested too deeply"), std::string::npos);

  std::string unclosed;
  for (int i = 0; i < 20000; ++i) unclosed += "{{each tags}}";
  EXPECT_FALSE(R(unclosed).error.empty());

  // Nested loops over a large list stop at the step cap instead of running on.
  json wide = {{"l", json::array()}};
  // Three nested loops over 3000 items would run 3000 × 3000 × 3000 = 2.7e10 rounds; the
  // 200000-step cap ends them, with "steps" in the message.
  for (int i = 0; i < 3000; ++i) wide["l"].push_back(i);
  // (No time cap here: on a loaded machine under a sanitizer the clock could
  // stop the render first.)
  RenderOptions steps;
  steps.limits.maxSteps = 200000;
  steps.limits.maxTime = std::chrono::minutes(10);
  RenderOutput loops = Render("{{each l}}{{each l}}{{each l}}.{{/each}}{{/each}}{{/each}}", "",
                              wide, nullptr, steps);
  EXPECT_NE(loops.error.find("steps"), std::string::npos) << loops.error;

  RenderOptions small;
  // 3000 rounds of 10 bytes would write 30000; the output stops at 100 bytes or fewer, and the
  // message carries no line prefix.
  small.limits.maxOutput = 100;
  RenderOutput capped = Render("{{each l}}0123456789{{/each}}", "", wide, nullptr, small);
  EXPECT_LE(capped.html.size(), 100u);
  EXPECT_EQ(capped.error, "render stopped: output exceeds 100 bytes");

  // Replace and join cannot build more than a string's cap either.
  EXPECT_NE(R("{{ \"aaaaaaaaaaaaaaaa\" | repeat(60000) | replace(\"a\", \"bbbbbbbbbb\") }}")
                .error.find("replace: result exceeds"),
            std::string::npos);
}

// `levels` arrays one inside the other around 7, and its JSON text.
std::pair<json, std::string> Nested(int levels) {
  // Built inside out by moving the inner value into each new array, so the nested value is never
  // copied; for levels 2 it returns [[7]] and the text "[[7]]".
  json v = 7;
  for (int i = 0; i < levels; ++i) v = json::array({std::move(v)});
  return {std::move(v), std::string(levels, '[') + "7" + std::string(levels, ']')};
}

TEST(RenderLimits, DataNestsAtMostFourHundredLevelsAndPrintsWithoutRecursion) {
  for (const char* src :
       {"{{#a}}", "{{json(a)}}", "{{a | json}}", "{{#a == a}}", "{{each a}}{{/each}}"}) {
    SCOPED_TRACE(src);
    // The data object itself is the first level.
    RenderOutput ok = R(src, json{{"a", Nested(399).first}});
    EXPECT_EQ(ok.error, "");
    for (int levels : {400, 100000}) {
      RenderOutput refused = R(src, json{{"a", Nested(levels).first}});
      EXPECT_EQ(refused.html, "");
      EXPECT_EQ(refused.error, "data nests deeper than 400 levels");
    }
  }
  // 398 arrays inside one more array or an object, plus the data object, make exactly 400 levels,
  // so both print in full.
  auto [deep, text] = Nested(398);
  EXPECT_EQ(R("{{#a}}", json{{"a", json::array({deep})}}).html, "[" + text + "]");
  EXPECT_EQ(R("{{#a}}", json{{"a", json{{"k", deep}}}}).html, "{\"k\":" + text + "}");
  // Printed values read like the stored JSON: sorted keys, no spaces, bad UTF-8 replaced.
  json mixed = {{"z", {1, 2.5, "x\"y", nullptr, true, json::object(), json::array()}},
                {"a", {{"b", "\xff<"}}}};
  EXPECT_EQ(R("{{#m}}", json{{"m", mixed}}).html,
            mixed.dump(-1, ' ', false, json::error_handler_t::replace));
  EXPECT_EQ(R("{{#json(m)}}", json{{"m", mixed}}).html,
            "{\"a\":{\"b\":\"\xef\xbf\xbd\\u003c\"},\"z\":[1,2.5,\"x\\\"y\",null,true,{},[]]}");
}

// A custom element's records nest as deep as the data of a render may: each
// member (of each item, for a list) at most 400 levels. Deeper records are
// refused before anything walks, compares, copies or prints them.
TEST(RenderLimits, ElementRecordsNestNoDeeperThanDataAndDeeperOnesAreNeverWalked) {
  json next;  // what the provider answers next, moved out (a copy would recurse)
  RenderOptions options;
  // The provider ignores the element and its attributes and hands out whatever next holds;
  // std::exchange leaves next null, so each case gets only the record it set up.
  options.elements = [&next](const ElementSpec&, const json&) -> std::expected<json, std::string> {
    return std::exchange(next, json());
  };
  const struct {
    const char* src;
    bool list;
  } forms[] = {
      {"<article data-id=\"7\">{{#fields}}|{{fields == fields}}</article>", false},
      {"<article-list data-cate=\"1\">{{#item.fields}}|{{item.fields == item.fields}}"
       "</article-list>",
       true},
  };
  for (const auto& form : forms) {
    // Record members are counted from the member itself: 400 arrays around 7 are accepted, while
    // 401 and 100000 are refused with the element's name and line, and the element writes nothing.
    // For 400 the raw print is followed by "|true" from comparing the member with itself.
    for (int levels : {400, 401, 100000}) {
      SCOPED_TRACE(std::string(form.src) + " " + std::to_string(levels));
      auto [fields, text] = Nested(levels);
      json record = {{"id", "7"}, {"title", "t"}};
      record["fields"] = std::move(fields);
      // A list element receives an array of records, a single element the record itself.
      if (form.list) {
        next = json::array();
        next.push_back(std::move(record));
      } else {
        next = std::move(record);
      }
      RenderOutput out = Render(form.src, "", kData, nullptr, options);
      // (Compared as a whole: a failure does not print the deep text.)
      if (levels == 400) {
        EXPECT_TRUE(out.html == text + "|true") << out.html.size();
        EXPECT_EQ(out.error, "");
      } else {
        EXPECT_TRUE(out.html.empty()) << out.html.size();
        EXPECT_EQ(out.error, std::string("line 1: <") + (form.list ? "article-list" : "article") +
                                 ">: data nests deeper than 400 levels");
      }
    }
  }
}

// The placeholders are replaced in one pass from left to right, and each is a
// step of the render's work: a text of very many stops at the step cap, and
// when the server stops, like any other work.
TEST(RenderLimits, PlaceholdersAreReplacedOnceEachAsAStepOfTheRender) {
  RenderOptions options;
  options.appPrefix = "/site/__ROOT__";  // a tenant may be named so; it is not read again
  options.rootPrefix = "/r";
  // appPrefix contains __ROOT__ yet stays as written, since replaced text is not read again. Read
  // left to right, "___APP__" matches after the first underscore and keeps it, "__APP__ROOT__"
  // spends the middle underscores on __APP__ and leaves ROOT__, and "__AP" and "____" are no
  // placeholders. __DIR__ is rootPrefix plus the template's directory: /r/pages.
  RenderOutput once =
      Render("__APP__|__ROOT__|__DIR__|___APP__|__APP__ROOT__|__AP|____<a href=\"__APP__/x\">",
             "/pages/a.tpl", kData, nullptr, options);
  EXPECT_EQ(once.html,
            "/site/__ROOT__|/r|/r/pages|_/site/__ROOT__|/site/__ROOT__ROOT__|__AP|____"
            "<a href=\"/site/__ROOT__/x\">");
  EXPECT_EQ(once.error, "");

  std::string many;
  for (int i = 0; i < 10000; ++i) many += "__APP__";
  RenderOptions few;
  few.limits.maxSteps = 1000;
  // 10000 placeholders at one step each pass the 1000-step cap, which stops the render with status
  // kStopped.
  RenderOutput capped = Render("<p>" + many + "</p>", "", kData, nullptr, few);
  EXPECT_EQ(capped.error, "line 1: render stopped: more than 1000 steps");
  EXPECT_EQ(capped.status, RenderStatus::kStopped);

  // The server starts to stop while the include is read: the text after it
  // stops within a few thousand placeholders.
  std::atomic<bool> stopping{false};
  // The loader sets the flag as the include is read, so cancellation arrives mid-render; the
  // placeholders after the include then see it, and nothing is written.
  TemplateLoader stop = [&stopping](const std::string&) -> std::optional<std::string> {
    stopping = true;
    return "";
  };
  RenderOptions cancelled;
  cancelled.cancel = &stopping;
  RenderOutput stopped = Render("{{include \"stop.tpl\"}}" + many, "", kData, stop, cancelled);
  EXPECT_EQ(stopped.error, "line 1: render stopped: the server is stopping");
  EXPECT_EQ(stopped.html, "");
}

TEST(RenderLimits, WorkIsChargedBySizeAndRendersStopAtTheirTimeOrWhenCancelled) {
  // Filters pay for the text and items they read and build: a loop that
  // splits a long text on every round stops at the step cap.
  std::string csv;
  // csv is 2000 items in 10000 bytes. Splitting it again on each of 2000 rounds costs about 2000 ×
  // 2000 = 4000000 steps against a cap of 100000, as do joining 2000 items or comparing the list
  // with itself on each round; the split loop stops before it writes 100 bytes.
  for (int i = 0; i < 2000; ++i) csv += "abcd,";
  RenderOptions few;
  few.limits.maxSteps = 100000;
  RenderOutput split = Render("{{each split(s, \",\") as x}}{{len(split(s, \",\"))}}{{/each}}", "",
                              json{{"s", csv}}, nullptr, few);
  EXPECT_EQ(split.error, "line 1: render stopped: more than 100000 steps");
  EXPECT_LT(split.html.size(), 100u);
  RenderOutput joined = Render("{{each l}}{{join(l, \"-\")}}{{/each}}", "",
                               json{{"l", json(std::vector<int>(2000, 1))}}, nullptr, few);
  EXPECT_EQ(joined.error, "line 1: render stopped: more than 100000 steps");
  RenderOutput compared = Render("{{each l}}{{if l == l}}.{{/if}}{{/each}}", "",
                                 json{{"l", json(std::vector<int>(2000, 1))}}, nullptr, few);
  EXPECT_EQ(compared.error, "line 1: render stopped: more than 100000 steps");

  // Variables are read in place: the length of a long list, read on every
  // round of a loop over it (or handed to an include), costs one step.
  json list = {{"l", json(std::vector<int>(100000, 1))}};
  TemplateLoader loader = [](const std::string& p) -> std::optional<std::string> {
    if (p == "/count.tpl") return "{{len($data)}}";
    return std::nullopt;
  };
  // The clock is left out here: a slow (sanitizer) build must not stop it.
  RenderOptions untimed;
  untimed.limits.maxTime = std::chrono::minutes(10);
  // Each of the 100000 rounds prints the length "100000", six characters, so 600000 bytes in all,
  // whether len reads l directly or count.tpl reads it as $data.
  for (const char* src : {"{{each l as x}}{{len(l)}}{{/each}}",
                          "{{each l as x}}{{include \"count.tpl\" l}}{{/each}}"}) {
    SCOPED_TRACE(src);
    RenderOutput out = Render(src, "", list, loader, untimed);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.html.size(), 600000u);
  }

  // A render that runs out of time, or is cancelled, stops with a message.
  RenderOptions no_time;
  // A 0 ms budget stops the render at its first time check, and a cancel flag already set stops it
  // at once; both report the template line where they stopped.
  no_time.limits.maxTime = std::chrono::milliseconds(0);
  RenderOutput late = Render("a{{each l}}.{{/each}}", "", list, nullptr, no_time);
  EXPECT_EQ(late.error, "line 1: render stopped: took longer than 0 ms");
  std::atomic<bool> stopping{true};
  RenderOptions cancelled;
  cancelled.cancel = &stopping;
  RenderOutput stopped = Render("a{{each l}}.{{/each}}", "", list, nullptr, cancelled);
  EXPECT_EQ(stopped.error, "line 1: render stopped: the server is stopping");
}

// How a render went is said by its status, not by its messages' words: a
// warning that quotes "render stopped:" leaves the page whole.
TEST(RenderStatus, SaysWhetherThePageIsWholeWithWarningsCutShortOrMissing) {
  // a.tpl and b.tpl extend each other, a cycle that fails the render.
  TemplateLoader loader = [](const std::string& p) -> std::optional<std::string> {
    if (p == "/a.tpl") return "{{extends \"b.tpl\"}}";
    if (p == "/b.tpl") return "{{extends \"a.tpl\"}}";
    return std::nullopt;
  };
  RenderOptions few;
  // Seven nested loops over three tags make 3^7 = 2187 rounds, past 1000 steps, so that case is
  // stopped; maxElementCalls 0 matters only once a provider is set below. 400 arrays plus the data
  // object make 401 levels, which fails the render.
  few.limits.maxSteps = 1000;
  few.limits.maxElementCalls = 0;
  json deep = 7;
  for (int i = 0; i < 400; ++i) deep = json::array({std::move(deep)});
  const struct {
    const char* src;
    json data;
    RenderStatus status;
  } cases[] = {
      {"{{name}}", kData, RenderStatus::kOk},
      {"", json::object(), RenderStatus::kOk},
      {"{{ nope(1) }}x", kData, RenderStatus::kWarnings},
      {"{{render stopped: 1}}x", kData, RenderStatus::kWarnings},
      {"{{extends cycle: 1}}x", kData, RenderStatus::kWarnings},
      {"<article data-id=\"1\"></article>", kData, RenderStatus::kWarnings},  // no provider
      {"{{each tags}}{{each tags}}{{each tags}}{{each tags}}{{each tags}}{{each tags}}{{each "
       "tags}}.{{/each}}{{/each}}{{/each}}{{/each}}{{/each}}{{/each}}{{/each}}",
       kData, RenderStatus::kStopped},
      {"{{include \"a.tpl\"}}", kData, RenderStatus::kFailed},
      {"{{a}}", json{{"a", deep}}, RenderStatus::kFailed},
  };
  // Warnings quoting "render stopped:" or "extends cycle:" keep kWarnings. error is empty exactly
  // for kOk, and Incomplete() holds just for kStopped and kFailed.
  for (const auto& c : cases) {
    RenderOutput out = Render(c.src, "", c.data, loader, few);
    EXPECT_EQ(out.status, c.status) << c.src << ": " << out.error;
    EXPECT_EQ(out.error.empty(), c.status == RenderStatus::kOk) << c.src;
    EXPECT_EQ(out.Incomplete(),
              c.status == RenderStatus::kStopped || c.status == RenderStatus::kFailed);
  }
  // With a provider set, the first element call already passes the cap of 0 calls, so the render
  // stops where, without one, it only warned.
  few.elements = [](const ElementSpec&, const json&) -> std::expected<json, std::string> {
    return json::object();
  };
  RenderOutput calls = Render("<article data-id=\"1\"></article>x", "", kData, loader, few);
  EXPECT_EQ(calls.status, RenderStatus::kStopped);
  EXPECT_EQ(calls.error, "line 1: render stopped: more than 0 custom element calls");
}

TEST(RenderIncludes, ResolveAgainstTheTemplateDirectoryThenTheRoot) {
  // From /pages/index.tpl, "side.tpl" finds /pages/side.tpl in the current directory; "footer.tpl"
  // is not in /pages and is found at the root, and the include inside it resolves against the
  // root. Passing map gives card.tpl no t, so it prints "[]".
  std::map<std::string, std::string> files = {
      {"/partials/card.tpl", "[{{ t }}]"},
      {"/pages/side.tpl", "side:{{ $data }}"},
      {"/footer.tpl", "foot{{include \"./partials/card.tpl\" items[0]}}"},
      {"/loop.tpl", "{{include \"loop.tpl\"}}"},
  };
  TemplateLoader loader = [&](const std::string& p) -> std::optional<std::string> {
    auto it = files.find(p);
    return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const Case cases[] = {
      {"{{include \"side.tpl\" n}}", "side:3"},   // current directory
      {"{{include \"footer.tpl\"}}", "foot[x]"},  // root, then relative to it
      {"{{include \"../partials/card.tpl\" items[1]}}", "[y]"},
      {"{{include \"__ROOT__/partials/card.tpl\" map}}", "[]"},
      {"{{each items as it}}{{include \"/partials/card.tpl\" it}}{{/each}}", "[x][y]"},
  };
  for (const auto& c : cases) {
    RenderOutput out = Render(c.src, "/pages/index.tpl", kData, loader);
    EXPECT_EQ(out.html, c.html) << c.src;
    EXPECT_EQ(out.error, "") << c.src;
  }
  // With an empty page name the chain starts at the first /loop.tpl; "../../x.tpl" from "a.tpl"
  // climbs above the root, so no path is tried at all.
  RenderOutput loop = Render("{{include \"/loop.tpl\"}}", "", kData, loader);
  EXPECT_EQ(loop.error,
            "/loop.tpl line 1: include cycle stopped after 8 levels: /loop.tpl -> /loop.tpl -> "
            "/loop.tpl -> /loop.tpl -> /loop.tpl -> /loop.tpl -> /loop.tpl -> /loop.tpl -> "
            "/loop.tpl");
  EXPECT_EQ(Render("{{include \"../../x.tpl\"}}", "a.tpl", kData, loader).error,
            "line 1: include \"../../x.tpl\": template not found (tried nothing: the name leaves "
            "the template root); templates are published with push_file");
}

TEST(RenderConfig, ListsElementsAndEveryFilter) {
  auto cfg = EngineConfig();
  std::map<std::string, std::string> first_attr;
  // data-id and data-cate, the attributes the elements require, are listed first; the filter names
  // must come in exactly this order.
  for (const auto& e : cfg["elements"]) first_attr[e["name"]] = e["attrs"][0]["name"];
  EXPECT_EQ(first_attr["article"], "data-id");
  EXPECT_EQ(first_attr["article-list"], "data-cate");
  std::vector<std::string> names;
  for (const auto& f : cfg["filters"]) names.push_back(f["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"html", "raw", "upper", "lower", "trim", "trimPrefix",
                                      "trimSuffix", "replace", "repeat", "contains", "hasPrefix",
                                      "hasSuffix", "join", "split", "len", "default", "json"}));
}

}  // namespace
}  // namespace korvi::dev

namespace korvi::dev {
namespace {

// Random mixes of the language's pieces: whatever comes out, the renderer
// returns (no crash, no hang) with output inside its cap.
TEST(RenderLimits, RandomFragmentSoupAlwaysReturns) {
  // Fragments of every construct, with large counts such as 99999999 and 1e308, a self-including
  // template and <script> tags.
  const char* pieces[] = {"{{",      "}}",       "{{#",       "{{!",         "{{/*",
                          "*/}}",    "if ",      "else",      "/if",         "each ",
                          "/each",   "for ",     " of ",      " as ",        "x",
                          "tags",    "n",        "(",         ")",           "[",
                          "]",       "\"",       "'",         "`",           "|",
                          "upper",   "repeat(",  "99999999",  ",",           ".",
                          "+",       "-",        "*",         "/",           "%",
                          "?",       ":",        "!",         "&&",          "||",
                          "==",      "<script>", "</script>", "include ",    "\"self.tpl\"",
                          "extends", "block",    "\n",        "split(\"\")", "join",
                          "json",    "default",  "1e308",     "-1",          "0"};
  // self.tpl includes itself both directly and once per tag inside a loop, so any random include
  // of it runs into the include cycle cap while the loop multiplies the work.
  TemplateLoader self = [](const std::string& p) -> std::optional<std::string> {
    if (p == "/self.tpl")
      return "{{include \"self.tpl\"}}{{each tags}}{{include \"self.tpl\"}}{{/each}}";
    return std::nullopt;
  };
  RenderOptions options;
  options.limits.maxOutput = 1 << 16;
  // A fixed seed makes every run render the same 3000 sources; the linear congruential step wraps
  // modulo 2^32, and the shift drops its low bits, whose periods are short. Each source joins 1 to
  // 40 random pieces.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string src;
    int len = 1 + static_cast<int>(next() % 40);
    for (int i = 0; i < len; ++i) src += pieces[next() % std::size(pieces)];
    RenderOutput out = Render(src, "self.tpl", kData, self, options);
    // ASSERT stops at the first source whose output passes the 65536-byte cap and prints it, so
    // that case can be replayed.
    ASSERT_LE(out.html.size(), options.limits.maxOutput) << src;
  }
}

}  // namespace
}  // namespace korvi::dev
