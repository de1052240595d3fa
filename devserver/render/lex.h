// Internal to the renderer, its first stage: a template source split into
// pieces (text, {{ }} tags, and the start and end tags of the elements the
// renderer handles itself). Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "render/errors.h"

namespace korvi::dev::tpl {

struct HtmlAttr {
  std::string name, value;
  char quote = 0;
  bool hasValue = false;
  int line = 1;
};

struct Piece {
  // kText: text; kTag: a {{ }} tag (its inner text trimmed); kOpen and kClose:
  // the start and end tags of elements the renderer handles (custom
  // elements, the tag forms, formatting elements).
  enum class Kind { kText, kTag, kOpen, kClose };
  Kind kind = Kind::kText;
  std::string text;
  int line = 1;
  bool inRawText = false;    // inside <script> or <style>
  bool inAttribute = false;  // inside the markup of a start tag
  std::string name;          // kOpen, kClose: lower case
  std::string written;       // kOpen: the name as written
  std::vector<HtmlAttr> attrs;
  bool selfClosing = false;
};

// Splits a source into pieces; unclosed tags and unknown syntax are reported.
std::vector<Piece> Lex(std::string_view src, Errors& errors);

// The elements whose start tags the lexer hands over as kOpen.
bool IsFormattingElement(std::string_view lower_name);
bool IsTagForm(std::string_view lower_name);  // include, extend, block, parent

}  // namespace korvi::dev::tpl
