// The eight workspace tools: thin handlers over the current Workspace.
#include <charconv>
#include <memory>
#include <string>

#include "server/server.h"

namespace korvi::server {
namespace {

using json::Ordered;
using mcp::kOptional;
using mcp::kRequired;

// Provides the eight file tools over the current workspace: list, read, write, edit, create
// directory, delete, move and upload. Each handler fetches the workspace once, through
// Workspace(), and hands the argument paths to it; resolving and confining them is the workspace's
// job, and its errors are returned as they are. Replies echo paths in normalised form.
// list_directory is the exception: instead of a finished JSON value it returns a stream callback
// that writes its text in pieces. That callback holds the listing through a shared pointer until
// it has run.
struct ListDirInput {
  std::string path;
  bool recursive = false;
};
struct ReadFileInput {
  std::string path;
};
struct WriteFileInput {
  std::string path;
  std::string content;
};
struct EditFileInput {
  std::string path;
  std::string oldString;
  std::string newString;
  bool replaceAll = false;
};
struct UploadFileInput {
  std::string path;
  std::string content;
  std::string encoding;
};
struct CreateDirInput {
  std::string path;
};
struct DeletePathInput {
  std::string path;
  bool recursive = false;
};
struct MovePathInput {
  std::string from;
  std::string to;
};

// The listing as the indented JSON text of its record {root, path, count,
// entries: [{name, path, dir, size (left out when 0), modified}]}, written
// straight from the packed entries and handed to `put` in pieces of about
// 64 KiB, each ending between two entries.
void WriteListing(const std::string& root, const workspace::Listing& l, const mcp::TextPut& put) {
  constexpr std::size_t kPiece = 64 * 1024;
  const workspace::Entries& entries = l.entries;
  std::string out;
  // The extra 4096 bytes leave room for the entry that crosses the flush threshold, so the buffer
  // rarely has to regrow before it is flushed.
  out.reserve(kPiece + 4096);
  out += "{\n  \"root\": ";
  json::AppendQuoted(out, root);
  out += ",\n  \"path\": ";
  json::AppendQuoted(out, l.path);
  out += ",\n  \"count\": ";
  out += std::to_string(entries.size());
  out += ",\n  \"entries\": [";
  bool first = true;
  for (const workspace::Entry& e : entries) {
    // Only entries after the first are preceded by a comma.
    out += first ? "\n    {\n      \"name\": " : ",\n    {\n      \"name\": ";
    first = false;
    json::AppendQuoted(out, e.name);
    out += ",\n      \"path\": ";
    json::AppendQuoted(out, e.path);
    out += e.dir ? ",\n      \"dir\": true" : ",\n      \"dir\": false";
    // Zero-sized entries, whether directories or empty files, carry no `size` member.
    if (e.size != 0) {
      char num[24];
      // 24 bytes hold any 64-bit integer (at most 20 digits), so the conversion cannot run out of
      // room, and `ec` goes unchecked.
      auto [end, ec] = std::to_chars(num, num + sizeof num, e.size);
      out += ",\n      \"size\": ";
      out.append(num, end);
    }
    if (!e.modified.empty()) {
      out += ",\n      \"modified\": ";
      json::AppendQuoted(out, e.modified);
    }
    out += "\n    }";
    // The size is checked only after a whole entry has been written. Every piece therefore ends
    // between entries, and a piece can exceed kPiece by up to one entry.
    if (out.size() >= kPiece) {
      put(out);
      out.clear();
    }
  }
  // With no entries the array closes on the same line, as `"entries": []`, followed by the closing
  // brace.
  out += entries.empty() ? "]\n}" : "\n  ]\n}";
  // This final put always happens, even when it carries only the closing brackets.
  put(out);
}

// `path` is normalised.
Ordered WriteOutput(const std::string& path, bool created, std::size_t bytes) {
  // `bytes` is the size of the data actually written, which for a base64 upload is the decoded
  // size. `created` is true only when no file existed at the path before the write.
  return {{"path", path}, {"created", created}, {"bytes", bytes}};
}

// The listing's text goes straight into the reply: a listing of many
// entries is never held whole.
Result<mcp::ToolResult> ListDirectory(const workspace::Workspace& ws, const mcp::CallContext& ctx,
                                      const ListDirInput& in) {
  auto r = ws.List(in.path, in.recursive, workspace::kMaxListing, ctx.progress);
  if (!r) return std::unexpected(r.error());
  // The listing is moved into shared ownership because the stream callback can be copied and runs
  // after this handler returns; each copy shares the one listing.
  auto listing = std::make_shared<const workspace::Listing>(std::move(*r));
  mcp::ToolResult out;
  // The root is captured by value so the reply names the workspace that was listed, even if
  // `configure` swaps workspaces before the stream runs.
  out.stream = [root = ws.Root(), listing](const mcp::TextPut& put) {
    WriteListing(root, *listing, put);
  };
  return out;
}

// The record is built member by member so that the content is moved, never
// copied.
Result<mcp::ToolResult> ReadFile(const workspace::Workspace& ws, const ReadFileInput& in) {
  // The path is resolved once and used for both the read and the reply, so `path.rel` can be moved
  // into the reply afterwards.
  workspace::ResolvedPath path = ws.ResolvePath(in.path);
  auto r = ws.Read(path);
  if (!r) return std::unexpected(r.error());
  Ordered out = Ordered::object();
  out["path"] = std::move(path.rel);
  out["size"] = r->size;
  out["content"] = std::move(r->content);
  return mcp::JsonResult(std::move(out));
}

// Text is written as it is; base64 is decoded first.
Result<mcp::ToolResult> UploadFile(const workspace::Workspace& ws, const UploadFileInput& in) {
  std::string decoded;
  // `data` points at the caller's text, so text content is never copied; only base64 content gets
  // a decoded buffer.
  const std::string* data = &in.content;
  // An empty encoding or `text` writes the content as given, `base64` decodes it first, and any
  // other value is refused before the path is even resolved.
  if (in.encoding == "base64") {
    auto d = workspace::DecodeBase64(in.content);
    if (!d) return Fail("base64 解码失败：" + d.error().message);
    decoded = std::move(*d);
    data = &decoded;
  } else if (!in.encoding.empty() && in.encoding != "text") {
    return Fail("不支持的 encoding：" + in.encoding + "（仅 text 或 base64）");
  }
  const workspace::ResolvedPath path = ws.ResolvePath(in.path);
  auto r = ws.WriteBytes(path, *data);
  if (!r) return std::unexpected(r.error());
  // The size reported is the decoded length. For example, 8 base64 characters ending in one `=`
  // give 5 bytes.
  return mcp::JsonResult(WriteOutput(path.rel, *r, data->size()));
}

}  // namespace

void Server::RegisterWorkspaceTools() {
  const std::string suffix = kDescriptionSuffix;
  auto& m = *mcp_;

  // Unlike the other tools, list_directory's description has the suffix in the middle, followed by
  // one more sentence.
  m.AddTool<ListDirInput>(
      {"list_directory", "列出模板目录",
       "列出模板根目录或指定子目录下的文件与子目录" + suffix +
           "。可选 recursive=true 递归列出全部条目。返回以 / 开头的相对路径。"},
      mcp::Record<ListDirInput>()
          .Field("path", &ListDirInput::path, kOptional, "相对模板根的目录路径，默认 /（根目录）")
          .Field("recursive", &ListDirInput::recursive, kOptional, "是否递归列出所有子目录与文件"),
      [this](const mcp::CallContext& ctx, const ListDirInput& in) {
        return ListDirectory(*Workspace(), ctx, in);
      });

  m.AddTool<ReadFileInput>(
      {"read_file", "读取模板文件", "读取模板目录中一个文件的内容（UTF-8 文本）。" + suffix},
      mcp::Record<ReadFileInput>().Field("path", &ReadFileInput::path, kRequired,
                                         "相对模板根的文件路径，例如 /index.tpl"),
      [this](const mcp::CallContext&, const ReadFileInput& in) {
        return ReadFile(*Workspace(), in);
      });

  m.AddTool<WriteFileInput>(
      {"write_file", "写入模板文件",
       "创建或覆盖（修改）模板文件，内容为完整文件文本，父目录会自动创建。生成 HTML 模板时请遵循 "
       "MCP 初始化说明中的 plenora 语法。" +
           suffix},
      mcp::Record<WriteFileInput>()
          .Field("path", &WriteFileInput::path, kRequired, "相对模板根的文件路径；父目录会自动创建")
          .Field("content", &WriteFileInput::content, kRequired, "文件完整内容（覆盖写入）"),
      [this](const mcp::CallContext&, const WriteFileInput& in) -> Result<mcp::ToolResult> {
        // The workspace is held in a local, so the path is resolved and written against the same
        // root.
        const auto ws = Workspace();
        const workspace::ResolvedPath path = ws->ResolvePath(in.path);
        auto r = ws->WriteBytes(path, in.content);
        if (!r) return std::unexpected(r.error());
        // The byte count reported is the size of the content exactly as sent; no decoding happens
        // here.
        return mcp::JsonResult(WriteOutput(path.rel, *r, in.content.size()));
      });

  m.AddTool<EditFileInput>(
      {"edit_file", "精确编辑模板文件",
       "在已有文件中把 oldString 精确替换为 "
       "newString（无需重写整个文件）。当匹配不唯一时必须显式设置 "
       "replaceAll=true，避免误改。" +
           suffix},
      mcp::Record<EditFileInput>()
          .Field("path", &EditFileInput::path, kRequired, "相对模板根的文件路径")
          .Field("oldString", &EditFileInput::oldString, kRequired,
                 "要被替换的原文（需精确匹配，含空白）")
          .Field("newString", &EditFileInput::newString, kRequired, "替换后的新文本")
          .Field("replaceAll", &EditFileInput::replaceAll, kOptional,
                 "为真时替换全部匹配；否则仅当匹配唯一时替换"),
      [this](const mcp::CallContext&, const EditFileInput& in) -> Result<mcp::ToolResult> {
        const auto ws = Workspace();
        workspace::ResolvedPath path = ws->ResolvePath(in.path);
        // The raw argument path is also passed, as the name used in Edit's error messages.
        auto r = ws->Edit(path, in.path, in.oldString, in.newString, in.replaceAll);
        if (!r) return std::unexpected(r.error());
        // `replacements` is the number of matches, or 1 when replaceAll is false, because Edit
        // refuses more than one match in that case.
        return mcp::JsonResult(Ordered{{"path", std::move(path.rel)}, {"replacements", *r}});
      });

  m.AddTool<CreateDirInput>(
      {"create_directory", "创建目录", "在模板目录中创建（多级）子目录。" + suffix},
      mcp::Record<CreateDirInput>().Field("path", &CreateDirInput::path, kRequired,
                                          "相对模板根的目录路径，例如 /partials"),
      [this](const mcp::CallContext&, const CreateDirInput& in) -> Result<mcp::ToolResult> {
        // Mkdir receives the raw path. The reply normalises the path on its own, so it shows the
        // normalised form even though Mkdir got the raw one.
        auto r = Workspace()->Mkdir(in.path);
        if (!r) return std::unexpected(r.error());
        return mcp::JsonResult(Ordered{{"path", workspace::NormalizeRel(in.path)}, {"ok", true}});
      });

  m.AddTool<DeletePathInput>(
      {"delete_path", "删除文件或目录",
       "删除模板目录中的文件或目录（不可删除根目录）。删除非空目录需 recursive=true。" + suffix},
      mcp::Record<DeletePathInput>()
          .Field("path", &DeletePathInput::path, kRequired, "相对模板根的文件或目录路径")
          .Field("recursive", &DeletePathInput::recursive, kOptional, "删除非空目录时必须为真"),
      [this](const mcp::CallContext&, const DeletePathInput& in) -> Result<mcp::ToolResult> {
        auto r = Workspace()->Delete(in.path, in.recursive);
        if (!r) return std::unexpected(r.error());
        return mcp::JsonResult(Ordered{{"path", workspace::NormalizeRel(in.path)}, {"ok", true}});
      });

  m.AddTool<MovePathInput>(
      {"move_path", "移动或重命名", "在模板目录内移动或重命名文件/目录。" + suffix},
      mcp::Record<MovePathInput>()
          .Field("from", &MovePathInput::from, kRequired, "源路径")
          .Field("to", &MovePathInput::to, kRequired, "目标路径"),
      [this](const mcp::CallContext&, const MovePathInput& in) -> Result<mcp::ToolResult> {
        // Both paths go to Move unnormalised; the reply reports each one normalised.
        auto r = Workspace()->Move(in.from, in.to);
        if (!r) return std::unexpected(r.error());
        return mcp::JsonResult(Ordered{{"from", workspace::NormalizeRel(in.from)},
                                       {"to", workspace::NormalizeRel(in.to)},
                                       {"ok", true}});
      });

  m.AddTool<UploadFileInput>(
      {"upload_file", "上传文件到模板目录",
       "把文本或 base64 内容写入模板目录（二进制资源用 encoding=base64）。" + suffix},
      mcp::Record<UploadFileInput>()
          .Field("path", &UploadFileInput::path, kRequired, "相对模板根的文件路径")
          .Field("content", &UploadFileInput::content, kRequired,
                 "文件内容；文本直接给出，二进制用 base64")
          .Field("encoding", &UploadFileInput::encoding, kOptional,
                 "内容编码：text（默认）或 base64"),
      [this](const mcp::CallContext&, const UploadFileInput& in) {
        // The workspace is fetched once and kept for the whole upload.
        return UploadFile(*Workspace(), in);
      });
}

}  // namespace korvi::server
