// The fixed Markdown text sent to the client as the server instructions and
// returned as the message of the template-authoring prompt.
#pragma once

#include <string>

namespace korvi::server {

// The instructions text (UTF-8 Chinese Markdown). It is the same for every
// configuration and always lists the default extension whitelist.
const std::string& InstructionsText();

}  // namespace korvi::server
