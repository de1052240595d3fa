// The start-up sequence and its log: see app.h.
#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "content/content.h"
#include "platform/args.h"
#include "platform/stdio.h"
#include "platform/time.h"
#include "server/server.h"

namespace korvi::app {
// Builds a "YYYY/MM/DD hh:mm:ss " prefix from the local time and adds a newline only when the line
// lacks one, so a line that already ends in one is not doubled. Standard error is flushed at once,
// so the line is out even when the process ends right after.
void Log(const std::string& line) {
  const platform::LocalTime t = platform::ToLocal(platform::Now());
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "%d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string out = prefix + line;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// std::_Exit skips atexit handlers, static destructors and stdio flushing, which is why Log
// flushes standard error before this call.
void Fatal(const std::string& line) {
  Log(line);
  std::_Exit(1);
}

// Each flag has a default; "login" starts on, so a connection is tried unless it is turned off,
// and "tpl" falls back to "templates".
flags::FlagSet ProgramFlags(const std::string& name) {
  flags::FlagSet fs(name);
  fs.String("tpl", "templates", "本地模板工作目录");
  fs.String("server", "", "业务服务器地址，例如 http://127.0.0.1:3000");
  fs.String("editor", "", "模板编辑器挂载前缀（凭证模式自动置为 /api/mcp/v1/editor/）");
  fs.String("user", "", "登录账号，格式 租户编码:账号（兼容模式）");
  fs.String("pass", "", "登录密码（兼容模式）");
  fs.String("credential", "", "MCP 接入凭证 token；也可用环境变量 KORVI_MCP_CREDENTIAL");
  fs.String("config", "", "配置文件路径（可选，默认 .plenora-mcp.json）");
  fs.Bool("login", true, "启动时自动连接业务服务器（兼容模式登录 / 凭证模式校验）");
  fs.String("http", "",
            "以 Streamable HTTP 在此地址的 /mcp 提供服务，代替标准输入输出，例如 127.0.0.1:8931");
  fs.String("http-token", "",
            "HTTP 访问令牌（Bearer）；也可用环境变量 "
            "KORVI_MCP_HTTP_TOKEN，都未设置时启动时生成并显示一次");
  fs.String("http-allowed-origins", "", "HTTP 额外允许的来源（Origin），逗号分隔");
  fs.Bool("http-no-auth", false, "HTTP 不要求访问令牌（只能用于回环地址）");
  fs.Bool("http-allow-configure", false,
          "允许通过 HTTP 调用 configure 修改 templateDir 和 serverUrl");
  fs.Bool("version", false, "显示版本号、提交和构建日期后退出");
  fs.SetFooter(
      "\n环境变量 KORVI_MCP_PASSWORD：-pass 为空时的登录密码（不会出现在进程列表里，优于 "
      "-pass）\n");
  return fs;
}

int FailStartup(const std::string& line, mcp::McpServer* built) {
  Log(line);
  if (platform::IsTerminal(0)) return 1;
  // Owns the bare server, if one is made, until this function returns, so `built` stays valid
  // through Serve.
  std::unique_ptr<mcp::McpServer> bare;
  if (built == nullptr) {
    bare = std::make_unique<mcp::McpServer>(server::Identity(), "");
    built = bare.get();
  }
  built->RefuseCalls(
      "# plenora 模板生成 MCP 未能启动\n\n本服务启动失败，所有工具都不可用。原因：\n\n" + line +
          "\n\n请把原因告诉用户：修正设置（命令行参数、环境变量或配置文件）后重新启动本服务。",
      "本服务启动失败，工具不可用: " + line);
  // Whatever serving reports, start-up has failed.
  [[maybe_unused]] auto served = built->Serve(0, 1);
  return 1;
}

// Order matters: the flags, then help (0), parse error with usage (2), version, configuration,
// flag overrides, credential, server, connection, content tools, and only then serving.
int Main(int argc, char** argv) {
  flags::FlagSet fs = ProgramFlags(argc > 0 ? argv[0] : "korvi-mcp");

  std::vector<std::string> args = platform::Arguments(argc, argv);
  const auto outcome = fs.Parse(args);
  if (outcome.status == flags::ParseStatus::kHelp) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 0;
  }
  if (outcome.status == flags::ParseStatus::kError) {
    std::fprintf(stderr, "%s\n%s", outcome.message.c_str(), fs.Usage().c_str());
    return 2;
  }
  if (fs.GetBool("version")) {
    const std::string line = VersionLine();
    std::fwrite(line.data(), 1, line.size(), stdout);
    // A failing flush, such as a closed pipe, turns -version into status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (auto w = fs.IgnoredArgsWarning(); !w.empty()) Log(w);
  // Over HTTP standard input is no client's: a failure ends the process.
  const bool overHttp = !fs.GetString("http").empty();
  // Over HTTP, Fatal never returns. Otherwise this returns FailStartup's status 1 after the
  // client's session ends.
  auto fail = [&](const std::string& line, mcp::McpServer* built) {
    if (overHttp) Fatal(line);
    return FailStartup(line, built);
  };

  auto loaded = config::Config::LoadConfig(fs.GetString("config"));
  if (!loaded) return fail("加载配置失败: " + loaded.error().message, nullptr);
  std::shared_ptr<config::Config> cfg = std::move(*loaded);

  // Non-empty flags override the file, untrimmed.
  auto& f = cfg->Fields();
  // An empty flag leaves the file's value, so a flag can set a field but never clear it.
  if (auto v = fs.GetString("tpl"); !v.empty()) f.TemplateDir = v;
  if (auto v = fs.GetString("editor"); !v.empty()) f.EditorPath = v;
  if (auto v = fs.GetString("server"); !v.empty()) f.ServerURL = v;
  if (auto v = fs.GetString("user"); !v.empty()) f.Username = v;
  // A non-empty -pass wins. The environment is read only when -pass is empty, and an empty
  // variable leaves the configured password.
  if (auto v = fs.GetString("pass"); !v.empty()) {
    f.Password = v;
  } else if (auto env = platform::GetEnv("KORVI_MCP_PASSWORD"); env && !env->empty()) {
    // Kept out of the command line, where every user's process list shows it.
    f.Password = *env;
  }

  // Unicode white space (U+00A0, U+3000 and the like) counts as blank too.
  std::string credential(TrimSpace(fs.GetString("credential")));
  // The environment is consulted only when the flag is blank after trimming.
  if (credential.empty()) {
    const auto env = platform::GetEnv("KORVI_MCP_CREDENTIAL");
    credential = std::string(TrimSpace(env.value_or("")));
  }
  const bool credentialMode = !credential.empty();

  auto srv = server::Server::NewServer(cfg);
  if (!srv) return fail("初始化 MCP 服务失败: " + srv.error().message, nullptr);

  // The outcome is checked only after the content tools are registered. The server handed to
  // FailStartup therefore already lists every tool when it refuses the calls.
  auto connected = StartupConnection(*cfg, credential, fs.GetBool("login"));

  // The template tools and the content tools sit side by side on one MCP
  // server and share the settings.
  content::RegisterContentTools((*srv)->MCP(), cfg,
                                credentialMode ? "/api/mcp/v1" : "/api/tenant/v1");
  // `&(*srv)->MCP()` points into the server `srv` owns, which outlives the FailStartup call.
  if (!connected) return fail(connected.error().message, &(*srv)->MCP());

  if (auto addr = fs.GetString("http"); !addr.empty()) {
    ServeHttp(**srv,
              HttpFlags{addr, fs.GetString("http-token"), fs.GetString("http-allowed-origins"),
                        fs.GetBool("http-no-auth"), fs.GetBool("http-allow-configure")});
    // Reached only if ServeHttp returns. Every failure inside it ends the process through Fatal.
    return 0;
  }
  // Serves over standard input/output until the client closes it. An error from Run ends the
  // process with status 1.
  if (auto r = (*srv)->Run(); !r) Fatal("MCP 服务退出: " + r.error().message);
  return 0;
}

}  // namespace korvi::app
