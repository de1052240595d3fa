// The stand-in's template renderer: any source renders within the limits
// (output, steps, nesting) and never crashes or runs away. Includes load the
// source itself or a small partial.
#include "render.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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
  korvi::dev::RenderLimits limits;
  limits.max_output = 1u << 20;
  limits.max_steps = 200000;
  const auto out = korvi::dev::Render(source, "/pages/page.tpl", scope, loader, limits);
  if (out.html.size() > limits.max_output + 4096) std::abort();
  return 0;
}
