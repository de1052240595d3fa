// The runner: walks parsed templates and writes the page, under the step,
// output and nesting caps.
#include "render/run.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "render/parse.h"
#include "render/text.h"

namespace korvi::dev::tpl {
namespace {

const Node* FindExtends(const Nodes& nodes) {
  // Only the top-level list is scanned and the first match wins.
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::kExtends) return &n;
  }
  return nullptr;
}

// Bindings hold pointers to their names, so these names live for the whole program.
const std::string kItem = "item", kIndex = "index", kDollarIndex = "$index", kData = "$data";

}  // namespace

void Runner::Page(Nodes nodes, const std::string& path, const json& data) {
  // Static, so the pointer given to the scope outlives the call.
  static const json kEmpty = json::object();
  Scope scope{&data, {}, DirOf(path), 0};
  if (!data.is_object()) {  // a list or a scalar is $data
    scope.root = &kEmpty;
    scope.vars.emplace_back(&kData, &data);
  }
  // A named page is cached under its path, so a later include or extends of the same path reuses
  // these nodes; the root "/" is not cached.
  const Nodes* page = &nodes;
  if (path != "/") page = &cache_.insert_or_assign(path, std::move(nodes)).first->second;
  chain_.push_back(path);
  RunTemplate(*page, scope, path);
}

void Runner::Run(const Nodes& nodes, Scope& scope) {
  for (const Node& n : nodes) {
    // Each node costs a step; a refused step abandons the rest of this list.
    if (!eval_.Step(n.line)) return;
    switch (n.kind) {
      case Node::Kind::kText:
        Text(n, scope);
        break;
      case Node::Kind::kOutput:
        Output(n, scope);
        break;
      case Node::Kind::kIf:
        // The first branch with no condition or a truthy one runs, and the rest are skipped.
        for (const Branch& b : n.branches) {
          if (!b.cond || Truthy(eval_.Eval(*b.cond, scope, n.line).get())) {
            Run(b.body, scope);
            break;
          }
        }
        break;
      case Node::Kind::kLoop:
        Loop(n, scope);
        break;
      case Node::Kind::kInclude:
        Include(n, scope);
        break;
      case Node::Kind::kStartTag:
        StartTag(n, scope);
        break;
      case Node::Kind::kElement:
        Element(n, scope);
        break;
      case Node::Kind::kBlock:
        Block(n, scope);
        break;
      case Node::Kind::kParent:
        Parent(n, scope);
        break;
      case Node::Kind::kExtends:  // handled by RunTemplate
        break;
    }
  }
}

// A template that extends a layout is rendered as its layout chain: the
// outermost layout's content, each block taken from the most derived
// template that defines it.
void Runner::RunTemplate(const Nodes& nodes, Scope& scope, const std::string& path) {
  const Node* ext = FindExtends(nodes);
  if (!ext) return Run(nodes, scope);
  // The outer chain's block tables are set aside so an included template with its own extends
  // resolves blocks only from its own chain; all three exits below fall through to the restore.
  auto saved_blocks = std::move(blocks_);
  auto saved_open = std::move(openBlocks_);
  std::string saved_dir = scope.dir, saved_file = file_;
  blocks_.clear();
  openBlocks_.clear();
  std::vector<std::string> chain{path};
  const Nodes* current = &nodes;
  while (!eval_.Stopped()) {
    // Each template's definitions are appended after those already collected, so level 0 is the
    // most derived.
    CollectBlocks(*current, scope.dir, file_, 0);
    Val target = eval_.Eval(*ext->expr, scope, ext->line);
    if (!target.get().is_string()) {
      errors_.Add(ext->line, "extends needs a template name string");
      break;
    }
    std::string name = target.get().get<std::string>(), layout_path;
    // The chain counts templates so far. With maxIncludeDepth 2, a page extending A extending B is
    // accepted, but B's own extends is refused (size 3 > 2).
    if (static_cast<int>(chain.size()) > limits_.maxIncludeDepth) {
      errors_.Add(ext->line, "extends nested deeper than " +
                                 std::to_string(limits_.maxIncludeDepth) + ": " + name);
      break;
    }
    const Nodes* layout = Load(name, scope.dir, ext->line, "extends", layout_path);
    if (!layout) break;
    // A layout already in the chain marks the render failed.
    if (std::find(chain.begin(), chain.end(), layout_path) != chain.end()) {
      std::string cycle;
      for (const auto& c : chain) cycle += c + " -> ";
      errors_.Add(ext->line, "extends cycle: " + cycle + layout_path);
      failed_ = true;
      break;
    }
    chain.push_back(layout_path);
    // From here on, relative references and error messages belong to the layout.
    scope.dir = DirOf(layout_path);
    file_ = layout_path;
    errors_.file = file_;
    current = layout;
    ext = FindExtends(*layout);
    // Only the outermost layout's content is run. When any check above breaks the loop, nothing of
    // the chain is rendered.
    if (!ext) {
      CollectBlocks(*layout, scope.dir, file_, 0);
      Run(*layout, scope);
      break;
    }
  }
  blocks_ = std::move(saved_blocks);
  openBlocks_ = std::move(saved_open);
  scope.dir = saved_dir;
  file_ = saved_file;
  errors_.file = file_;
}

void Runner::CollectBlocks(const Nodes& nodes, const std::string& dir, const std::string& file,
                           int depth) {
  // Blocks nested beyond maxDepth are not collected.
  if (depth > limits_.maxDepth) return;
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::kBlock) {
      auto& defs = blocks_[n.name];
      bool mine = std::any_of(defs.begin(), defs.end(),
                              [&](const BlockDef& d) { return d.file == file && d.dir == dir; });
      if (!mine) defs.push_back(BlockDef{&n.body, dir, file});
    }
    CollectBlocks(n.body, dir, file, depth + 1);
    for (const Branch& b : n.branches) CollectBlocks(b.body, dir, file, depth + 1);
  }
}

void Runner::Block(const Node& n, Scope& scope) {
  auto it = blocks_.find(n.name);
  bool open = std::any_of(openBlocks_.begin(), openBlocks_.end(),
                          [&](const OpenBlock& b) { return b.name == n.name; });
  // With no definitions, or when this name is already rendering (a block inside its own
  // definition), the node's own body runs inline. Level npos then makes {{parent}} inside it do
  // nothing.
  if (it == blocks_.end() || it->second.empty() || open) {
    if (static_cast<int>(openBlocks_.size()) >= limits_.maxDepth) {
      errors_.Add(n.line, "blocks nested deeper than " + std::to_string(limits_.maxDepth));
      return;
    }
    openBlocks_.push_back(OpenBlock{n.name, std::string::npos});
    Run(n.body, scope);
    openBlocks_.pop_back();
    return;
  }
  // Level 0 is the most derived definition.
  RenderDef(n.name, 0, scope);
}

void Runner::RenderDef(const std::string& name, size_t level, Scope& scope) {
  if (static_cast<int>(openBlocks_.size()) >= limits_.maxDepth) {
    errors_.Add(0, "blocks nested deeper than " + std::to_string(limits_.maxDepth));
    return;
  }
  // Taken by value, so it stays valid while nested RunTemplate calls move blocks_ away and back.
  // Callers pass a name and level that exist.
  BlockDef def = blocks_[name][level];
  std::string saved_dir = scope.dir, saved_file = file_;
  // The block runs with the directory and file of the template that defined it, so its
  // placeholders and includes resolve from there.
  scope.dir = def.dir;
  file_ = def.file;
  errors_.file = file_;
  openBlocks_.push_back(OpenBlock{name, level});
  Run(*def.body, scope);
  openBlocks_.pop_back();
  scope.dir = saved_dir;
  file_ = saved_file;
  errors_.file = file_;
}

// The content the enclosing block has in the template one step up the chain.
void Runner::Parent(const Node& n, Scope& scope) {
  if (openBlocks_.empty()) {
    errors_.Add(n.line, "{{parent}} outside a block");
    return;
  }
  OpenBlock top = openBlocks_.back();
  if (top.level == std::string::npos) return;
  // The next level up the chain is rendered if one exists; past the outermost definition nothing
  // is written.
  if (top.level + 1 < blocks_[top.name].size()) RenderDef(top.name, top.level + 1, scope);
}

void Runner::Emit(std::string_view s, bool escape) {
  if (eval_.Stopped()) return;
  // An over-long string is refused whole, not cut. The message is recorded with no file name, and
  // the render stops.
  if (out.size() + s.size() > limits_.maxOutput) {
    std::string saved = errors_.file;
    errors_.file.clear();
    eval_.Stop(0, "output exceeds " + std::to_string(limits_.maxOutput) + " bytes");
    errors_.file = saved;
    return;
  }
  if (escape) {
    AppendHtmlEscaped(out, s);
  } else {
    out.append(s);
  }
}

// Text with its placeholders replaced in one pass from left to right (what
// a placeholder becomes is not looked at again). Each placeholder is a step,
// so a text of very many is charged like any other work and stops at the
// step cap, the time limit or when the server stops.
void Runner::Text(const Node& n, const Scope& scope) {
  const std::string& text = n.text;
  size_t at = text.find("__");
  if (at == std::string::npos) return Emit(text, false);
  // __DIR__ is rootPrefix plus the template's directory, with the root adding nothing. For
  // example, "/site" and "/blog" give "/site/blog".
  const std::string dir = options_.rootPrefix + (scope.dir == "/" ? "" : scope.dir);
  const std::pair<std::string_view, const std::string*> placeholders[] = {
      {"__APP__", &options_.appPrefix}, {"__ROOT__", &options_.rootPrefix}, {"__DIR__", &dir}};
  std::string s;
  size_t done = 0;  // text before this is in `s`
  while (at != std::string::npos) {
    auto it = std::find_if(std::begin(placeholders), std::end(placeholders), [&](const auto& p) {
      return std::string_view(text).substr(at).starts_with(p.first);
    });
    if (it == std::end(placeholders)) {
      // An unknown "__" advances by one character, so "___ROOT__" matches at its second
      // underscore.
      at = text.find("__", at + 1);
      continue;
    }
    // A refused step drops the whole text, including any replacements built so far.
    if (!eval_.Step(n.line)) return;
    s.append(text, done, at - done).append(*it->second);
    done = at + it->first.size();
    // Checking inside the loop stops a huge expansion before it is finished; Emit then refuses it
    // and stops the render.
    if (out.size() + s.size() > limits_.maxOutput) return Emit(s, false);  // stops the render
    at = text.find("__", done);
  }
  Emit(s.append(text, done), false);
}

void Runner::Output(const Node& n, Scope& scope) {
  Val v = eval_.Eval(*n.expr, scope, n.line);
  std::string text = ToText(v.get());
  // The step is charged by the printed size.
  if (!eval_.Step(n.line, static_cast<int64_t>(text.size()))) return;
  // Escaping applies unless the tag is raw, the value is marked safe, or the node runs inside a
  // raw-text include.
  Emit(text, !(n.raw || v.safe || rawText_));
}

void Runner::Loop(const Node& n, Scope& scope) {
  Val owned;
  const json* list = eval_.Ref(*n.expr, scope, n.line, owned);
  // A null list renders nothing, without a message.
  if (list->is_null()) return;
  if (!list->is_array() && !list->is_object()) {
    errors_.Add(n.line, "cannot loop over a " + std::string(list->type_name()));
    return;
  }
  size_t mark = scope.vars.size();
  json index;
  size_t i = 0;
  for (auto it = list->begin(); it != list->end() && !eval_.Stopped(); ++it, ++i) {
    if (!eval_.Step(n.line)) break;
    // The index is a number for arrays and the key string for objects; the one `index` value is
    // reused, so its pointer stays valid.
    index = list->is_array() ? json(static_cast<int64_t>(i)) : json(it.key());
    // Dropping back to `mark` removes the previous item's bindings before the new ones are pushed.
    scope.vars.resize(mark);
    scope.vars.emplace_back(&n.item, &*it);
    scope.vars.emplace_back(&n.index, &index);
    Run(n.body, scope);
  }
  scope.vars.resize(mark);
}

void Runner::StartTag(const Node& n, Scope& scope) {
  Emit("<" + n.name, false);
  for (const Attr& a : n.attrs) {
    Emit(" " + a.name, false);
    if (!a.hasValue) continue;
    // A quote of 0 is written as a double quote; the value nodes run between the quotes, escaped
    // as any output would be.
    std::string quote(1, a.quote ? a.quote : '"');
    Emit("=" + quote, false);
    Run(a.value, scope);
    Emit(quote, false);
  }
  Emit(n.selfClosing ? "/>" : ">", false);
}

std::vector<std::string> Runner::Candidates(const std::string& name, const std::string& dir) {
  std::vector<std::string> raw;
  auto strip = [&](std::string_view prefix) { return name.substr(prefix.size()); };
  // Root and app names resolve from the template root. A bare name tries the current directory
  // first, then the root: with dir "/blog", "card.tpl" gives "/blog/card.tpl" and then
  // "/card.tpl".
  if (name.starts_with("__ROOT__/") || name.starts_with("__APP__/")) {
    raw.push_back("/" + strip(name.starts_with("__ROOT__/") ? "__ROOT__/" : "__APP__/"));
  } else if (name.starts_with("__DIR__/")) {
    raw.push_back(dir + "/" + strip("__DIR__/"));
  } else if (name.starts_with("/")) {
    raw.push_back(name);
  } else if (name.starts_with("./") || name.starts_with("../")) {
    raw.push_back(dir + "/" + name);
  } else {
    raw.push_back(dir + "/" + name);
    raw.push_back("/" + name);
  }
  std::vector<std::string> out;
  for (const auto& r : raw) {
    auto p = NormalizePath(r);
    // Names that fail to normalize, the root itself and duplicates are dropped; an empty result
    // produces the "leaves the template root" message in Load.
    if (p && *p != "/" && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  }
  return out;
}

const Nodes* Runner::Load(const std::string& ref, const std::string& dir, int line,
                          const char* what, std::string& path) {
  auto candidates = Candidates(ref, dir);
  for (const auto& candidate : candidates) {
    // The cache, which includes the page, is tried before the loader; the first candidate found
    // wins.
    if (auto it = cache_.find(candidate); it != cache_.end()) {
      path = candidate;
      return &it->second;
    }
    if (auto text = loader_ ? loader_(candidate) : std::nullopt) {
      std::string saved = errors_.file;
      errors_.file = candidate;
      // Parse errors are attributed to the loaded file, not to the includer.
      Nodes nodes = ParseTemplate(*text, limits_, errors_);
      errors_.file = saved;
      path = candidate;
      return &cache_.emplace(candidate, std::move(nodes)).first->second;
    }
  }
  std::string tried;
  for (const auto& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
  errors_.Add(line, std::string(what) + " \"" + ref + "\": template not found (tried " +
                        (tried.empty() ? "nothing: the name leaves the template root" : tried) +
                        "); templates are published with push_file");
  return nullptr;
}

void Runner::Include(const Node& n, Scope& scope) {
  Val target = eval_.Eval(*n.expr, scope, n.line);
  if (!target.get().is_string()) {
    errors_.Add(n.line, "include needs a template name string");
    return;
  }
  std::string name = target.get().get<std::string>(), path;
  const Nodes* nodes = Load(name, scope.dir, n.line, "include", path);
  if (!nodes) return;
  // Depth is checked after loading so the message can say whether the path is already in the chain
  // (a cycle). With a limit of 3, includes run at depths 1 to 3 and one made at depth 3 is
  // refused.
  if (scope.includeDepth >= limits_.maxIncludeDepth) {
    std::string trail;
    for (const auto& c : chain_) {
      if (c != "/") trail += c + " -> ";
    }
    bool cycle = std::find(chain_.begin(), chain_.end(), path) != chain_.end();
    errors_.Add(n.line, std::string(cycle ? "include cycle" : "include") + " stopped after " +
                            std::to_string(limits_.maxIncludeDepth) + " levels: " + trail + path);
    return;
  }
  // The inner scope starts with a copy of the caller's bindings, so loop variables stay visible.
  Scope inner{scope.root, scope.vars, DirOf(path), scope.includeDepth + 1};
  json data_root;
  Val data;
  if (n.data) {
    data = eval_.Eval(*n.data, scope, n.line);  // a variable is passed in place
    const json& value = data.get();
    // Passed data replaces the bindings: an object becomes the root, and anything else becomes
    // $data under an empty root.
    inner.vars.clear();
    if (value.is_object()) {
      inner.root = &value;
    } else {
      data_root = json::object();
      inner.root = &data_root;
      inner.vars.emplace_back(&kData, &value);
    }
  }
  std::string saved_file = file_;
  file_ = path;
  errors_.file = file_;
  chain_.push_back(path);
  bool saved_raw = rawText_;
  // Raw-text mode only turns on: once an include is raw, everything nested in it stays raw.
  rawText_ = rawText_ || n.raw;
  RunTemplate(*nodes, inner, path);
  rawText_ = saved_raw;
  chain_.pop_back();
  file_ = saved_file;
  errors_.file = file_;
}

// A custom element: its data comes from the store; the children render once
// with an object or once per item of a list. The tag itself is not written.
void Runner::Element(const Node& n, Scope& scope) {
  const ElementSpec& def = *n.element;
  std::string tag = "<" + std::string(def.name) + ">";
  json params = json::object(), attrs = json::object();
  for (const Attr& a : n.attrs) {
    std::string name = LowerAscii(a.name);
    std::string value = a.hasValue ? ToText(eval_.Eval(*a.expr, scope, a.line).get()) : "";
    if (name.starts_with("data-")) {
      // "data-" attributes become provider parameters without the prefix; names are compared
      // lowercased.
      params[name.substr(5)] = value;
    } else {
      attrs[name] = value;
    }
  }
  for (const auto& a : def.attrs) {
    std::string key = std::string(a.name).substr(5);
    // An empty value counts as missing, and the first missing required attribute abandons the
    // element.
    if (a.required && params.value(key, "").empty()) {
      errors_.Add(n.line, tag + ": required attribute " + a.name + " is missing");
      return;
    }
  }
  if (!options_.elements) {
    errors_.Add(n.line, tag + ": no content store to read from");
    return;
  }
  // Counted before the provider is called; passing the cap stops the whole render.
  if (++elementCalls_ > limits_.maxElementCalls) {
    eval_.Stop(n.line,
               "more than " + std::to_string(limits_.maxElementCalls) + " custom element calls");
    return;
  }
  auto data = options_.elements(def, params);
  if (!data) {
    errors_.Add(n.line, tag + ": " + data.error());
    return;
  }
  // A record's members (a list's items' members) nest as deep as the data of
  // a render may; deeper data is never walked, copied or printed.
  if (NestsDeeperThan(*data, limits_.maxDataDepth + (def.returnsList ? 2 : 1))) {
    errors_.Add(n.line, tag + ": data nests deeper than " + std::to_string(limits_.maxDataDepth) +
                            " levels");
    return;
  }
  size_t mark = scope.vars.size();
  if (!def.returnsList) {
    scope.vars.emplace_back(&kItem, &*data);
    // A record is bound as `item` and each member under its own name.
    for (auto it = data->begin(); it != data->end(); ++it) scope.vars.emplace_back(&it.key(), &*it);
    eval_.WatchFields(&*data, &def);
    Run(n.body, scope);
  } else {
    json index;
    for (size_t i = 0; i < data->size() && !eval_.Stopped(); ++i) {
      if (!eval_.Step(n.line)) break;
      const json& item = (*data)[i];
      index = static_cast<int64_t>(i);
      scope.vars.resize(mark);
      scope.vars.emplace_back(&kItem, &item);
      scope.vars.emplace_back(&kIndex, &index);
      scope.vars.emplace_back(&kDollarIndex, &index);
      eval_.WatchFields(&item, &def);
      Run(n.body, scope);
    }
  }
  // Unwatching the data and each of its members or items covers both shapes.
  for (const auto& item : *data) eval_.UnwatchFields(&item);
  eval_.UnwatchFields(&*data);
  scope.vars.resize(mark);
}

}  // namespace korvi::dev::tpl
