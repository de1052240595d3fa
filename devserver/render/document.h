// Internal to the renderer, its last stage: a rendered whole document (a
// doctype or an <html> element) written back with the <html>, <head> and
// <body> elements it lacks, placed where an HTML parser would imply them;
// anything else is returned as it is. Pure; safe on any thread.
#pragma once

#include <string>

namespace korvi::dev::tpl {

std::string CompleteDocument(std::string html);

}  // namespace korvi::dev::tpl
