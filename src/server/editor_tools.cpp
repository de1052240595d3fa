// The five editor tools: thin handlers over the editor client, the Config
// and the current Workspace.
#include <string>
#include <utility>

#include "server/server.h"

namespace korvi::server {
namespace {

using json::Ordered;
using mcp::kOptional;
using mcp::kRequired;

// Provides the five editor tools: `configure` rewrites the shared Config and can swap the
// workspace, and the four network tools reach the business server through the editor client. Each
// tool has an input struct, a Record that maps JSON argument names onto its members with a
// required/optional flag and a description, and a free handler. RegisterEditorTools binds each
// handler through a lambda that captures the Server. A failed client or workspace call is returned
// as its own error; a successful one becomes an ordered JSON reply, except `get_engine_config`,
// which replies with the server's text.
struct ConfigureInput {
  std::string serverUrl;
  std::string username;
  std::string password;
  std::string editorPath;
  std::string templateDir;
};
struct LoginInput {
  std::string server;
  std::string username;
  std::string password;
};
struct RenderTemplateInput {
  std::string source;
  std::string name;
  mcp::AnyValue data;
};
struct PushFileInput {
  std::string path;
  std::string target;
};
struct EmptyInput {};

// A token longer than 12 bytes shows its first and last 6 bytes around an
// ellipsis; a shorter one is not shown.
std::string TokenBrief(const std::string& token) {
  // At 12 bytes or fewer the two 6-byte slices would cover the whole token, so nothing is shown.
  // Example: a 20-byte token yields bytes 0–5, the ellipsis, then bytes 14–19. Login treats the
  // empty result as "leave tokenBrief out".
  if (token.size() <= 12) return "";
  return token.substr(0, 6) + "…" + token.substr(token.size() - 6);
}

const mcp::Record<ConfigureInput>& ConfigureRecord() {
  // A function-local static, so the Record is built once, on first use, and every caller gets the
  // same reference. Every member is optional, so an empty argument object passes validation.
  static const auto r = mcp::Record<ConfigureInput>()
                            .Field("serverUrl", &ConfigureInput::serverUrl, kOptional,
                                   "业务服务器地址，例如 http://localhost:8088")
                            .Field("username", &ConfigureInput::username, kOptional, "登录账号")
                            .Field("password", &ConfigureInput::password, kOptional, "登录密码")
                            .Field("editorPath", &ConfigureInput::editorPath, kOptional,
                                   "业务服务器上模板编辑器挂载前缀，默认 /")
                            .Field("templateDir", &ConfigureInput::templateDir, kOptional,
                                   "本地模板根目录（会切换工作区）");
  return r;
}

const mcp::Record<LoginInput>& LoginRecord() {
  // Each member the caller leaves out reaches Client::Login as an empty string.
  static const auto r =
      mcp::Record<LoginInput>()
          .Field("server", &LoginInput::server, kOptional, "业务服务器地址；省略则使用已配置地址")
          .Field("username", &LoginInput::username, kOptional, "登录账号；省略则使用已配置账号")
          .Field("password", &LoginInput::password, kOptional, "登录密码；省略则使用已配置密码");
  return r;
}

const mcp::Record<RenderTemplateInput>& RenderTemplateRecord() {
  // Only `source` is required; `data` is an AnyValue, so it is not checked against any schema
  // here.
  static const auto r =
      mcp::Record<RenderTemplateInput>()
          .Field("source", &RenderTemplateInput::source, kRequired, "要预览的模板源码")
          .Field("name", &RenderTemplateInput::name, kOptional, "模板名，默认 editor_preview")
          .Field("data", &RenderTemplateInput::data, kOptional, "可选渲染数据（JSON 对象）");
  return r;
}

const mcp::Record<PushFileInput>& PushFileRecord() {
  // An omitted `target` arrives as an empty string, which PushFile replaces with the normalised
  // path.
  static const auto r = mcp::Record<PushFileInput>()
                            .Field("path", &PushFileInput::path, kRequired, "本地模板文件路径")
                            .Field("target", &PushFileInput::target, kOptional,
                                   "业务服务器上的目标路径；省略则用 /文件名");
  return r;
}

// Stores the server settings and credentials, switches the workspace when a
// template directory is given, and saves the file.
Result<mcp::ToolResult> Configure(Server& srv, const ConfigureInput& in) {
  config::Config& cfg = *srv.Config();
  // Only a change is refused, checked against the current settings: resending the same templateDir
  // or serverUrl still passes while locked. The refusal comes before anything is written to the
  // Config.
  if (srv.LocationLocked()) {
    const config::Settings now = cfg.Get();
    const bool movesRoot = !in.templateDir.empty() && in.templateDir != now.TemplateDir;
    const bool movesServer = !in.serverUrl.empty() && in.serverUrl != now.ServerURL;
    if (movesRoot || movesServer) {
      return Fail(
          "通过 HTTP 服务时不能修改 templateDir 或 serverUrl（启动时加 -http-allow-configure "
          "才允许）");
    }
  }
  // Empty members are passed on as they are. If Workspace::New fails below, these changes remain
  // in the in-memory Config but are not saved, because Save is never reached.
  cfg.SetServer(in.serverUrl, in.editorPath);
  cfg.SetCredentials(in.username, in.password);
  if (!in.templateDir.empty()) {
    // The new workspace takes the current extension whitelist and upload limit, so switching roots
    // keeps both.
    const config::Settings s = cfg.Get();
    auto ws = workspace::Workspace::New(in.templateDir, s.Extensions, s.MaxUpload);
    if (!ws) return std::unexpected(ws.error());
    // The directory is recorded only after its workspace has been built, so a root that cannot be
    // opened leaves the old one in place. Calls that already fetched the old workspace finish on
    // it.
    cfg.SetTemplateDir(in.templateDir);
    srv.SetWorkspace(std::move(*ws));
  }
  if (auto saved = cfg.Save(); !saved) {
    return Fail("保存配置失败：" + saved.error().message);
  }
  // The snapshot keeps its sorted member order inside the reply.
  return mcp::JsonResult(Ordered{{"config", Ordered(cfg.Snapshot())}, {"ok", true}});
}

// The reply's `server` is read from the Config after the call, not taken from `in.server`. A zero
// `expiresAt` and an empty brief are both left out of the reply.
Result<mcp::ToolResult> Login(const editor::Client& cli, const config::Config& cfg,
                              const mcp::CallContext& ctx, const LoginInput& in) {
  auto r = cli.Login(ctx.cancel, in.server, in.username, in.password);
  if (!r) return std::unexpected(r.error());
  Ordered out{{"server", cfg.Get().ServerURL}, {"username", r->username}, {"loggedIn", true}};
  if (r->expiresAt != 0) out["expiresAt"] = r->expiresAt;
  if (auto brief = TokenBrief(r->token); !brief.empty()) out["tokenBrief"] = brief;
  return mcp::JsonResult(out);
}

Result<mcp::ToolResult> RenderTemplate(const editor::Client& cli, const mcp::CallContext& ctx,
                                       const RenderTemplateInput& in) {
  // Only a failed Render result fails the tool. A render error the server reports comes back as a
  // successful reply carrying both `html` and `error`.
  auto r = cli.Render(ctx.cancel, in.source, in.name, in.data);
  if (!r) return std::unexpected(r.error());
  Ordered out{{"html", r->html}};
  if (!r->error.empty()) out["error"] = r->error;
  return mcp::JsonResult(out);
}

// Uploads a template of the current workspace under its target path.
Result<mcp::ToolResult> PushFile(const editor::Client& cli, const workspace::Workspace& ws,
                                 const mcp::CallContext& ctx, const PushFileInput& in) {
  // Reading first means a missing file, a directory or an oversized file is refused before any
  // network call. The content is read through the workspace passed in, which is fetched once for
  // the call.
  auto file = ws.Read(in.path);
  if (!file) return std::unexpected(file.error());
  const std::string rel = workspace::NormalizeRel(in.path);
  const std::string target = in.target.empty() ? rel : in.target;
  // The raw argument path is passed as the file's name. The reply shows the normalised form
  // alongside the target actually used.
  if (auto up = cli.Upload(ctx.cancel, in.path, target, file->content, ctx.progress); !up) {
    return std::unexpected(up.error());
  }
  return mcp::JsonResult(Ordered{{"path", rel}, {"target", target}, {"ok", true}});
}

}  // namespace

void Server::RegisterEditorTools() {
  // A std::string, so that each description can be joined with `+` after a string literal.
  const std::string suffix = kDescriptionSuffix;
  auto& m = *mcp_;

  m.AddTool<ConfigureInput>(
      {"configure", "配置业务服务器",
       "设置并持久化业务服务器地址、登录账号密码与编辑器挂载前缀，用于后续 "
       "login/render_template/push_file/get_engine_config。" +
           suffix},
      ConfigureRecord(),
      [this](const mcp::CallContext&, const ConfigureInput& in) { return Configure(*this, in); });

  m.AddTool<LoginInput>(
      {"login", "登录业务服务器",
       "使用账号密码登录业务服务器，成功后获得 JWT 令牌（保存在内存中）并用于后续预览与上传。"
       "开发用支撑后端使用固定账号。可选择在参数中临时覆盖 server/username/password。" +
           suffix,
       mcp::ToolKind::kNetwork},
      LoginRecord(), [this](const mcp::CallContext& ctx, const LoginInput& in) {
        // `cli_` and `cfg_` are dereferenced at call time; NewServer sets both before serving
        // starts.
        return Login(*cli_, *cfg_, ctx, in);
      });

  m.AddTool<RenderTemplateInput>(
      {"render_template", "预览渲染模板",
       "调用业务服务器的预览接口，用注册元素的 Mock 数据渲染给定模板源码并返回 "
       "HTML，便于在写入文件前检查语法与结构。需要已配置业务服务器地址。" +
           suffix,
       mcp::ToolKind::kNetwork},
      RenderTemplateRecord(), [this](const mcp::CallContext& ctx, const RenderTemplateInput& in) {
        return RenderTemplate(*cli_, ctx, in);
      });

  m.AddTool<PushFileInput>(
      {"push_file", "上传模板到业务服务器",
       "把本地模板文件上传（发布）到业务服务器；需先登录或已配置有效令牌与服务器地址。" + suffix,
       mcp::ToolKind::kNetwork},
      PushFileRecord(), [this](const mcp::CallContext& ctx, const PushFileInput& in) {
        // Workspace() is read once per call, so a concurrent `configure` cannot switch roots
        // partway through an upload.
        return PushFile(*cli_, *Workspace(), ctx, in);
      });

  m.AddTool<EmptyInput>(
      {"get_engine_config", "获取引擎可用元素与过滤器",
       "从业务服务器获取已注册的自定义元素与过滤器元数据（含属性、字段、说明），"
       "生成模板前应据此使用正确的元素与属性，不要凭空猜测。" +
           suffix,
       mcp::ToolKind::kNetwork},
      mcp::Record<EmptyInput>(),
      [this](const mcp::CallContext& ctx, const EmptyInput&) -> Result<mcp::ToolResult> {
        auto r = cli_->ConfigJSON(ctx.cancel);
        if (!r) return std::unexpected(r.error());
        // The server's own JSON text, not re-indented.
        return mcp::TextResult(std::move(*r));
      });
}

}  // namespace korvi::server
