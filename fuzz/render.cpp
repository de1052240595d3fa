// The stand-in's template renderer: any source renders within the limits
// (output, steps, nesting) and never crashes or runs away. Includes load the
// source itself or a small partial; custom elements read a seeded store.
#include "render.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db.h"
#include "seed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const nlohmann::json scope = nlohmann::json::parse(R"({
    "title": "标题 <b>&</b>", "n": 3, "pi": 3.25, "yes": true, "none": null,
    "list": [1, "two", {"k": "v"}, [4]], "page": {"items": [{"name": "a"}, {"name": "b"}]}
  })");
  const std::string source(reinterpret_cast<const char*>(data), size);
  const korvi::dev::TemplateLoader loader =
      [&source](const std::string& path) -> std::optional<std::string> {
    if (path == "/partials/a.tpl") return std::string("<i>{{ title }}</i>{{ n | plus: 1 }}");
    if (path.starts_with("/self")) return source;
    return std::nullopt;
  };
  static korvi::dev::Db* const db = [] {
    auto opened = korvi::dev::Db::Open(":memory:");
    if (!opened) std::abort();
    if (!korvi::dev::SeedDemo(**opened, "demo", 1700000000)) std::abort();
    return opened->release();
  }();
  korvi::dev::RenderOptions options;
  options.db = db;
  options.tenant = "demo";
  options.limits.max_output = 1u << 20;
  options.limits.max_steps = 200000;
  const auto out = korvi::dev::Render(source, "/pages/page.tpl", scope, loader, options);
  if (out.html.size() > options.limits.max_output + 4096) std::abort();
  return 0;
}
