// Internal to the renderer: the state of one render (scopes, blocks of the
// layout chain, caches and caps). One Renderer serves one Render call.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "render_ast.h"

namespace korvi::dev::tpl {

// "/a/./b/../c.tpl" -> "/a/c.tpl"; nothing when it climbs above the root.
std::optional<std::string> NormalizePath(std::string_view path);
// "/a/b.tpl" -> "/a"; "/b.tpl" -> "/".
std::string DirOf(const std::string& path);
std::string LowerAscii(std::string_view s);

struct Scope {
  const json* root;
  std::vector<std::pair<const std::string*, const json*>> vars;
  std::string dir;  // directory of the template being rendered, "/" at the root
  int include_depth = 0;
};

class Renderer {
 public:
  Renderer(const TemplateLoader& loader, const RenderOptions& options, Errors& errors)
      : loader_(loader), options_(options), limits_(options.limits), errors_(errors) {}

  std::string out;

  // Renders the page `nodes` (its name `path`, "/" when it has none).
  void Page(Nodes nodes, const std::string& path, Scope& scope);

 private:
  struct BlockDef {
    const Nodes* body;
    std::string dir, file;
  };
  struct OpenBlock {
    std::string name;
    size_t level;  // index into the definitions; npos: the block's own content
  };

  void Run(const Nodes& nodes, Scope& scope);
  void RunTemplate(const Nodes& nodes, Scope& scope, const std::string& path);
  // Charges `units` of work; false once the render has stopped (at the
  // step or time limit, or when cancelled).
  bool Step(int line, int64_t units = 1);
  void StopRender(int line, const std::string& why);
  void Emit(std::string_view s, bool escape);
  void Text(const std::string& text, const Scope& scope);
  void Output(const Node& n, Scope& scope);
  void Loop(const Node& n, Scope& scope);
  void Include(const Node& n, Scope& scope);
  void StartTag(const Node& n, Scope& scope);
  void Element(const Node& n, Scope& scope);
  void Block(const Node& n, Scope& scope);
  void Parent(const Node& n, Scope& scope);
  void RenderDef(const std::string& name, size_t level, Scope& scope);
  void CollectBlocks(const Nodes& nodes, const std::string& dir, const std::string& file,
                     int depth);
  // The parsed template a reference names, looked up as the language says;
  // reports what was tried when there is none.
  const Nodes* Load(const std::string& ref, const std::string& dir, int line, const char* what,
                    std::string& path);
  static std::vector<std::string> Candidates(const std::string& name, const std::string& dir);

  const json* Ref(const Expr& e, Scope& scope, int line, Val& owned);
  Val Eval(const Expr& e, Scope& scope, int line);
  Val Binary(const Expr& e, Scope& scope, int line);
  void CheckField(const json* base, const std::string& name, int line);

  const TemplateLoader& loader_;
  const RenderOptions& options_;
  const RenderLimits& limits_;
  Errors& errors_;
  int64_t steps_ = 0;
  int64_t next_check_ = 0;  // steps_ at which the clock and the cancel flag are read next
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  int64_t element_calls_ = 0;
  bool aborted_ = false;
  bool raw_text_ = false;               // rendering a partial included inside <script>/<style>
  std::map<std::string, Nodes> cache_;  // parsed templates by path
  std::map<std::string, std::vector<BlockDef>> blocks_;  // most derived first
  std::vector<OpenBlock> open_blocks_;
  std::vector<std::string> chain_;  // includes being rendered, outermost first
  std::string file_;                // template being rendered, empty for the page
  std::map<const json*, const ElementSpec*> element_values_;
};

}  // namespace korvi::dev::tpl
