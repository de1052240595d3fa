// What one render is given besides its source and data: the caps on its work,
// where other templates and the custom elements' data come from, and the URL
// prefixes of the placeholders. Plain settings, copied freely.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace korvi::dev {

struct ElementSpec;

struct RenderLimits {
  size_t maxOutput = 8u << 20;     // bytes of rendered HTML
  size_t maxString = 1u << 20;     // bytes of one string built by a filter (repeat, replace, join)
  size_t maxList = 100000;         // elements of a list built by split
  int maxDepth = 64;               // block and expression nesting
  int maxIncludeDepth = 8;         // include, extends and custom element nesting
  int64_t maxSteps = 2000000;      // evaluation steps of one render
  int64_t maxElementCalls = 1000;  // custom elements read from the data provider
  size_t maxErrors = 20;
  int maxDataDepth = 400;                   // nesting of the data a render is given
  std::chrono::milliseconds maxTime{5000};  // wall-clock time of one render
};

// Loads a pushed template by its normalised name ("/partials/a.tpl").
using TemplateLoader = std::function<std::optional<std::string>(const std::string& path)>;

// The data of one custom element for `params` (its data- attributes, prefix
// removed), or a message naming what is wrong ("data-id \"7\": no such
// content"). The renderer calls it at most `maxElementCalls` times.
using ElementData = std::function<std::expected<nlohmann::json, std::string>(
    const ElementSpec& element, const nlohmann::json& params)>;

struct RenderOptions {
  // URL prefixes the placeholders become: __APP__ is `appPrefix`, __ROOT__
  // is `rootPrefix`, __DIR__ is `rootPrefix` followed by the directory of
  // the template being rendered ("/templates/partials").
  std::string appPrefix = "";
  std::string rootPrefix = "/templates";
  // Where the custom elements' data comes from; null renders every custom
  // element empty with a warning.
  ElementData elements;
  RenderLimits limits;
  // When it turns true, a render in progress stops (the server is stopping).
  const std::atomic<bool>* cancel = nullptr;
};

}  // namespace korvi::dev
