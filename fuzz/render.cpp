// The stand-in's template renderer: any source renders within the limits
// (output, steps, nesting, time) and never crashes or runs away. An input is
// the source, optionally followed by a NUL and JSON text that replaces the
// data, and by a second NUL and JSON text that replaces the `fields` of the
// record the custom elements read (either nested as deep as the input
// allows; the fields are parsed anew for every element, as the store does).
// Includes load the source itself or a small partial, so a source of many
// placeholders is rendered many times over; the placeholders become a site's
// prefixes. A render that takes well beyond its time limit fails the run:
// some work escapes the step and time checks.
#include "render/render.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "render/elements.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const nlohmann::json scope = nlohmann::json::parse(R"({
    "title": "标题 <b>&</b>", "n": 3, "pi": 3.25, "yes": true, "none": null,
    "list": [1, "two", {"k": "v"}, [4]], "page": {"items": [{"name": "a"}, {"name": "b"}]}
  })");
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string source = input.substr(0, nul);
  const size_t nul2 = nul == std::string::npos ? nul : input.find('\0', nul + 1);
  nlohmann::json given;
  if (nul != std::string::npos)
    given = nlohmann::json::parse(input.substr(nul + 1, nul2 - nul - 1), nullptr, false);
  const std::string fields = nul2 == std::string::npos ? "" : input.substr(nul2 + 1);
  const nlohmann::json& root = nul == std::string::npos || given.is_discarded() ? scope : given;
  const korvi::dev::TemplateLoader loader =
      [&source](const std::string& path) -> std::optional<std::string> {
    if (path == "/partials/a.tpl") return std::string("<i>{{ title }}</i>{{ n | plus: 1 }}");
    if (path.starts_with("/self")) return source;
    return std::nullopt;
  };
  static const nlohmann::json shallow = {{"id", "7"},
                                         {"title", "T <i>"},
                                         {"subtitle", ""},
                                         {"summary", "s"},
                                         {"cover", ""},
                                         {"body", "<p>b</p>"},
                                         {"author", "a"},
                                         {"published_at", 1700000000},
                                         {"detail_path", "/content/7"},
                                         {"fields", {{"k", "v"}}}};
  // A record with the input's fields, parsed (not copied: a copy recurses).
  auto record = [&fields] {
    nlohmann::json r = shallow;
    nlohmann::json parsed = nlohmann::json::parse(fields, nullptr, false);
    if (!parsed.is_discarded()) r["fields"] = std::move(parsed);
    return r;
  };
  static const nlohmann::json nav = {
      {{"id", "1"},
       {"name", "n"},
       {"slug", "s"},
       {"children",
        {{{"id", "2"}, {"name", "m"}, {"slug", "t"}, {"children", nlohmann::json::array()}}}}}};
  korvi::dev::RenderOptions options;
  options.elements =
      [&record](const korvi::dev::ElementSpec& element,
                const nlohmann::json& params) -> std::expected<nlohmann::json, std::string> {
    if (params.value("id", "") == "missing") return std::unexpected(std::string("no such content"));
    if (std::string_view(element.name) == "cate-nav") return nav;
    if (!element.returnsList) return record();
    nlohmann::json list = nlohmann::json::array();
    list.push_back(record());
    list.push_back(record());
    return list;
  };
  options.appPrefix = "/site/fuzz";
  options.rootPrefix = options.appPrefix;
  options.limits.maxOutput = 1u << 20;
  options.limits.maxSteps = 200000;
  options.limits.maxTime = std::chrono::milliseconds(1000);
  const auto started = std::chrono::steady_clock::now();
  const auto out = korvi::dev::Render(source, "/pages/page.tpl", root, loader, options);
  const auto took = std::chrono::steady_clock::now() - started;
  if (out.html.size() > options.limits.maxOutput + 4096) std::abort();
  // A render says how it went: without messages it went well, and only then.
  if ((out.status == korvi::dev::RenderStatus::kOk) != out.error.empty()) std::abort();
  if (took > options.limits.maxTime + std::chrono::seconds(4)) {
    std::fprintf(
        stderr, "render took %lld ms, over its limit of %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        static_cast<long long>(options.limits.maxTime.count()));
    std::abort();
  }
  return 0;
}
