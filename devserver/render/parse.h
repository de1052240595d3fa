// Internal to the renderer: the parser, from the lexer's pieces to nodes and
// from expression text to expressions. Problems are reported and the parse
// goes on. Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "render/ast.h"
#include "render/errors.h"
#include "render/options.h"

namespace korvi::dev::tpl {

// Parses a template; problems go to `errors` and the parse goes on.
Nodes ParseTemplate(std::string_view src, const RenderLimits& limits, Errors& errors);

// Parses one expression (used by the template parser). On failure returns null
// and sets `error`.
ExprPtr ParseExpression(std::string_view text, int max_depth, std::string& error);

}  // namespace korvi::dev::tpl
