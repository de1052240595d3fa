// The program entry: flags, configuration, start-up connection, assembly of
// the tool server and the content tools, then serving until standard input
// closes. Exit status 0 at a normal end, 1 after a fatal start-up failure,
// 2 after a command-line error.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "config/config.h"
#include "flags/flags.h"
#include "mcp/server.h"
#include "server/server.h"

namespace korvi::app {

int Main(int argc, char** argv);

// The program's flags, with `name` as the program's name in the usage.
flags::FlagSet ProgramFlags(const std::string& name);

// Start-up log: one line on standard error with the local date and time
// prefix ("2006/01/02 15:04:05 ").
void Log(const std::string& line);
// Logs the line and ends the process with status 1.
[[noreturn]] void Fatal(const std::string& line);

// The -version line: "korvi-mcp 0.1.0 (<commit>, <build date>)\n".
std::string VersionLine();

// A fatal start-up failure in standard input/output mode: logs the line;
// then, unless standard input is a terminal, serves the session that the
// client opened with `built` (the assembled MCP server, or null when start-up
// failed before it) or a bare server of the same identity: initialize
// answers with the reason in the instructions and every tools/call gets it
// as an error, so that a desktop assistant shows why instead of a closed
// connection. Returns the exit status, 1, once the client closes standard
// input (at once when it is already at its end).
int FailStartup(const std::string& line, mcp::McpServer* built);

// The start-up connection: in credential mode (non-empty credential) checks
// the server address, fixes the editor prefix, exchanges the credential when
// `login` is on and stores it as the token; in compatibility mode logs in
// with the configured user name and password when `login` is on. A fatal
// failure comes back as its log line.
Result<void> StartupConnection(config::Config& cfg, const std::string& credential, bool login);

// The -http flags.
struct HttpFlags {
  std::string address;         // -http: host:port
  std::string token;           // -http-token (else KORVI_MCP_HTTP_TOKEN, else generated)
  std::string allowedOrigins;  // comma-separated
  bool noAuth = false;
  bool allowConfigure = false;
};

// Serves MCP over Streamable HTTP until the process ends; a refused address
// or setting is fatal. A generated token is logged once, then the URL.
void ServeHttp(server::Server& srv, const HttpFlags& flags);

}  // namespace korvi::app
