// Internal to the renderer: the runner walks parsed templates and writes the
// output: text with the placeholders, outputs with escaping, loops, includes,
// the layout chain of extends/block/parent, custom elements (their data from
// the options' provider) and formatting elements' start tags, all under the
// output and nesting caps. Not thread-safe: one Runner serves one render.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "render/ast.h"
#include "render/errors.h"
#include "render/eval.h"
#include "render/options.h"

namespace korvi::dev::tpl {

class Runner {
 public:
  Runner(const TemplateLoader& loader, const RenderOptions& options, Errors& errors)
      : loader_(loader),
        options_(options),
        limits_(options.limits),
        errors_(errors),
        eval_(options, errors) {}

  std::string out;

  // Renders the page `nodes` (its name `path`, "/" when it has none) with
  // `data` as the root scope.
  void Page(Nodes nodes, const std::string& path, const json& data);

  // The render stopped at a limit or was cancelled.
  bool Stopped() const { return eval_.Stopped(); }
  // A layout chain ran in a circle: there is no page to show.
  bool Failed() const { return failed_; }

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
  void Emit(std::string_view s, bool escape);
  void Text(const Node& n, const Scope& scope);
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

  const TemplateLoader& loader_;
  const RenderOptions& options_;
  const RenderLimits& limits_;
  Errors& errors_;
  Evaluator eval_;
  int64_t elementCalls_ = 0;
  bool failed_ = false;
  bool rawText_ = false;                // rendering a partial included inside <script>/<style>
  std::map<std::string, Nodes> cache_;  // parsed templates by path
  std::map<std::string, std::vector<BlockDef>> blocks_;  // most derived first
  std::vector<OpenBlock> openBlocks_;
  std::vector<std::string> chain_;  // includes being rendered, outermost first
  std::string file_;                // template being rendered, empty for the page
};

}  // namespace korvi::dev::tpl
