// Small text helpers the renderer and the site share: ASCII case folding,
// trimming, HTML escaping and the normalisation of slash-separated paths.
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvi::dev {

std::string LowerAscii(std::string_view s);
std::string_view TrimView(std::string_view s);

// Appends `s` with & < > " ' escaped; the double quote becomes `quote`
// ("&#34;" in rendered pages, "&quot;" in the site's own pages).
void AppendHtmlEscaped(std::string& out, std::string_view s, std::string_view quote = "&#34;");

// What ".." does in a path: climbs one segment (nothing when it would climb
// above the root) or makes the whole path unusable.
enum class DotDot { kClimb, kRefuse };

// "/a/./b//../c.tpl" -> "/a/c.tpl" (with kRefuse: nothing); "" and "/" ->
// "/". With `keep_final_slash`, "/a/b/" stays "/a/b/".
std::optional<std::string> NormalizePath(std::string_view path, DotDot dots = DotDot::kClimb,
                                         bool keep_final_slash = false);

// "/a/b.tpl" -> "/a"; "/b.tpl" -> "/".
std::string DirOf(const std::string& path);

}  // namespace korvi::dev
