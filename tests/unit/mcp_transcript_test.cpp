// Wire transcripts: each file under transcripts/ holds request lines ("> ")
// and the exact reply lines ("< ") the server writes for them, in order. The
// test feeds the requests one by one to a served mcp::McpServer over pipes and
// compares every reply byte for byte. Lines starting with "#" are comments.
// KORVI_RECORD_TRANSCRIPTS=1 rewrites the replies from the current server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp/server.h"
#include "unit/harness.h"

namespace korvi::mcp {
namespace {

struct EchoInput {
  std::string path;
  bool flag = false;
  std::int64_t n = 0;
  std::optional<std::int64_t> at;
  std::vector<std::string> tags;
  AnyValue data;
};

const Record<EchoInput>& EchoRecord() {
  static const auto r = Record<EchoInput>()
                            .Field("path", &EchoInput::path, kRequired, "路径")
                            .Field("flag", &EchoInput::flag, kOptional, "")
                            .Field("n", &EchoInput::n, kOptional, "")
                            .Field("at", &EchoInput::at, kOptional, "")
                            .Field("tags", &EchoInput::tags, kOptional, "")
                            .Field("data", &EchoInput::data, kOptional, "any");
  return r;
}

struct TextInput {
  std::string text;
  std::int64_t repeat = 0;
};

const Record<TextInput>& TextRecord() {
  static const auto r = Record<TextInput>()
                            .Field("text", &TextInput::text, kRequired, "")
                            .Field("repeat", &TextInput::repeat, kOptional, "");
  return r;
}

struct Empty {};

// The server the transcripts talk to, served on a thread.
class Served {
 public:
  Served() {
    srv_.AddTool<EchoInput>({"echo", "Echo", "echoes"}, EchoRecord(),
                            [](const CallContext&, const EchoInput& in) -> Result<ToolResult> {
                              if (in.path == "fail") return Fail("出错了 <x>");
                              return JsonResult(EchoRecord().Encode(in));
                            });
    // A text repeated more than once reports each repetition as progress.
    srv_.AddTool<TextInput>({"text", "", "returns its text"}, TextRecord(),
                            [](const CallContext& ctx, const TextInput& in) -> Result<ToolResult> {
                              std::string out;
                              const std::int64_t n = std::max<std::int64_t>(1, in.repeat);
                              for (std::int64_t i = 0; i < n; ++i) {
                                out += in.text;
                                if (n > 1)
                                  ctx.progress.Report(static_cast<std::uint64_t>(i + 1), n,
                                                      in.text);
                              }
                              return TextResult(std::move(out));
                            });
    srv_.AddTool<Empty>({"a_wait", "Wait", "waits for cancellation"}, Record<Empty>(),
                        [](const CallContext& ctx, const Empty&) -> Result<ToolResult> {
                          while (!ctx.cancel.Cancelled())
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          return Fail("cancelled");
                        });
    srv_.AddPrompt({"guide", "指南", "desc <&>"}, [](const json::Value&) -> Result<PromptResult> {
      return PromptResult{"指南", {{"user", "hello\n<b>"}}};
    });
    // Progress between the first report and the last is never due within a
    // transcript.
    ServeLimits limits;
    limits.progressInterval = std::chrono::hours(1);
    srv_.SetLimits(limits);
    session_.emplace(srv_);
  }
  void Send(const std::string& line) { session_->SendLine(line); }
  void CloseInput() { session_->CloseInput(); }
  // The next reply line without its line break; "<end>" at the end of
  // output, "<timeout>" when nothing arrives in time.
  std::string Next() { return session_->NextLine(); }

 private:
  McpServer srv_{{"plenora", "plenora 模板生成器", "0.1.0"}, "说明 <b>"};
  std::optional<testing::Session> session_;  // after the server it serves
};

std::filesystem::path Dir() {
  return std::filesystem::path(__FILE__).parent_path() / "transcripts";
}

std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// "> " request, "< " reply, "= close" closes the input, "= end" expects the
// end of output after closing the input.
void RunTranscript(const std::string& name) {
  const auto path = Dir() / (name + ".txt");
  const auto lines = Lines(path);
  ASSERT_FALSE(lines.empty()) << path;
  const bool record = std::getenv("KORVI_RECORD_TRANSCRIPTS") != nullptr;
  std::vector<std::string> out;
  Served s;
  for (const auto& line : lines) {
    if (line.starts_with("> ")) {
      out.push_back(line);
      s.Send(line.substr(2));
    } else if (line.starts_with("< ")) {
      const std::string got = "< " + s.Next();
      if (record) {
        out.push_back(got);
      } else {
        EXPECT_EQ(got, line) << name;
      }
    } else if (line == "= close") {
      s.CloseInput();
      out.push_back(line);
    } else if (line == "= end") {
      s.CloseInput();
      EXPECT_EQ(s.Next(), "<end>") << name;
      out.push_back(line);
    } else {
      out.push_back(line);
    }
  }
  if (record) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (const auto& l : out) f << l << '\n';
  }
}

TEST(McpTranscript, Lifecycle) { RunTranscript("lifecycle"); }
TEST(McpTranscript, BadRequests) { RunTranscript("bad_requests"); }
TEST(McpTranscript, Tools) { RunTranscript("tools"); }
TEST(McpTranscript, Cancellation) { RunTranscript("cancellation"); }
TEST(McpTranscript, Modern) { RunTranscript("modern"); }
TEST(McpTranscript, Eras) { RunTranscript("eras"); }
TEST(McpTranscript, Progress) { RunTranscript("progress"); }
TEST(McpTranscript, Framing) { RunTranscript("framing"); }

}  // namespace
}  // namespace korvi::mcp
