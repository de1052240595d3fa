// Whole-process round-trip latency: starts korvi-mcp with pipes, initializes,
// then sends N sequential requests (tools/call of list_directory on an empty
// template root, then ping) and reports the mean, p50, p99 and max time from
// writing a request line to reading its reply line, in microseconds.
//
//   bench_roundtrip path/to/korvi-mcp [N=20000]
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace {

using korvi::Fail;
using korvi::Result;

// The two descriptors are the parent's ends of the pipes connected to the server's standard
// streams.
struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

// In the child, the pipe ends are duplicated onto descriptors 0 and 1 and all four originals are
// closed. Closing the parent's write end then gives the server end of input. If exec fails, the
// child leaves with status 127; the parent then sees closed output on its first read.
Result<Child> Spawn(const std::string& binary, const std::string& root) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0)
    return Fail(std::string("pipe: ") + strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) return Fail(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[0]);
    close(toChild[1]);
    close(fromChild[0]);
    close(fromChild[1]);
    unsetenv("KORVI_MCP_CREDENTIAL");  // no start-up connection
    execl(binary.c_str(), binary.c_str(), "-tpl", root.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes the ends it does not use. If the child's write end stayed open here,
  // LineReader would never see end of file when the server exits.
  close(toChild[0]);
  close(fromChild[1]);
  return Child{pid, toChild[1], fromChild[0]};
}

// Loops over partial writes and retries after EINTR. It fails on any other write error.
Result<void> WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("write: ") + strerror(errno));
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(1 << 16) {}

  // Returns one line without its newline. Bytes read past that newline stay in buf_ between pos_
  // and len_ for the next call, so a reply that arrives in the same read is not lost. A line can
  // span several reads. End of file fails, even if part of a line was already collected.
  Result<void> Next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.data() + pos_;
        const void* nl = memchr(start, '\n', len_ - pos_);
        const std::size_t n = nl ? static_cast<const char*>(nl) - start : len_ - pos_;
        line.append(start, n);
        pos_ += n;
        if (nl) {
          ++pos_;
          return {};
        }
      }
      const ssize_t r = read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(std::string("read: ") + strerror(errno));
      if (r == 0) return Fail("the server closed its output");
      pos_ = 0;
      len_ = static_cast<std::size_t>(r);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

// Checks that `line` is the successful reply to request `id`.
Result<void> CheckReply(const std::string& line, long id) {
  // A reply passes only if it parses, is an object, has a matching id and has a result. A result
  // that carries isError set to true also fails.
  auto msg = korvi::json::Parse(line);
  if (!msg) return Fail("unreadable reply: " + line);
  if (!msg->is_object() || !msg->contains("id") || (*msg)["id"] != id || !msg->contains("result"))
    return Fail("unexpected reply to " + std::to_string(id) + ": " + line);
  const auto& result = (*msg)["result"];
  if (result.contains("isError") && result["isError"] == true) return Fail("tool failed: " + line);
  return {};
}

struct Stats {
  double mean, p50, p99, max;
};

// Sorts the samples and takes the entry at floor(q*(size-1)); it needs at least one sample. With
// 20000 samples, p50 is index 9999 and p99 is index floor(19799.01) = 19799.
Stats Summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  auto at = [&](double q) {
    return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))];
  };
  return {sum / static_cast<double>(us.size()), at(0.50), at(0.99), us.back()};
}

// Sends `count` requests made by `request(id)` one after another and returns
// the latency of each in microseconds. Replies are checked after timing.
template <class MakeRequest>
Result<std::vector<double>> Measure(const Child& child, LineReader& reader, long& nextId,
                                    long count, MakeRequest request) {
  // Only the write and the read of the reply are timed; parsing and checking the reply happen
  // after the end timestamp. Ids come from the shared nextId, so they stay unique across warm-up
  // runs and cases.
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  std::string line;
  for (long i = 0; i < count; ++i) {
    const long id = nextId++;
    const std::string req = request(id);
    const auto start = std::chrono::steady_clock::now();
    if (auto w = WriteAll(child.in, req); !w) return std::unexpected(w.error());
    if (auto r = reader.Next(line); !r) return std::unexpected(r.error());
    const auto end = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    if (auto c = CheckReply(line, id); !c) return std::unexpected(c.error());
  }
  return us;
}

// Only the temporary directory is created here; the server receives dir/root as its template root.
int Run(const std::string& binary, long n) {
  char tmpl[] = "/tmp/korvi-roundtrip-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::fprintf(stderr, "mkdtemp: %s\n", strerror(errno));
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  auto child = Spawn(binary, (dir / "root").string());
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message.c_str());
    return 1;
  }
  LineReader reader(child->out);
  long nextId = 1;
  std::string line;

  // On any error, kills and reaps the server, removes the temporary directory and yields exit code
  // 1.
  auto fail = [&](const korvi::Error& e) {
    std::fprintf(stderr, "bench_roundtrip: %s\n", e.message.c_str());
    kill(child->pid, SIGKILL);
    waitpid(child->pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 1;
  };

  // The initialize request and the initialized notification go out in one write. Only one reply
  // line is read, because the notification carries no id and gets no reply.
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench_roundtrip","version":"0"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  if (auto w = WriteAll(child->in, init); !w) return fail(w.error());
  if (auto r = reader.Next(line); !r) return fail(r.error());
  if (auto c = CheckReply(line, 0); !c) return fail(c.error());

  auto listDir = [](long id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"list_directory","arguments":{}}})"
           "\n";
  };
  auto ping = [](long id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"ping"})"
           "\n";
  };

  struct Case {
    const char* name;
    std::string (*request)(long);
  };
  // Unary plus turns the capture-free lambdas into plain function pointers to fit Case::request.
  const Case cases[] = {{"tools/call list_directory", +listDir}, {"ping", +ping}};
  std::printf("%ld sequential round trips each (after %ld warm-up), microseconds:\n", n, n / 10);
  std::printf("%-28s %9s %9s %9s %9s\n", "request", "mean", "p50", "p99", "max");
  for (const auto& c : cases) {
    // Each case first runs n/10 untimed round trips, 2000 for the default 20000, whose latencies
    // are discarded.
    if (auto warm = Measure(*child, reader, nextId, n / 10, c.request); !warm)
      return fail(warm.error());
    auto us = Measure(*child, reader, nextId, n, c.request);
    if (!us) return fail(us.error());
    const Stats s = Summarize(std::move(*us));
    std::printf("%-28s %9.1f %9.1f %9.1f %9.1f\n", c.name, s.mean, s.p50, s.p99, s.max);
  }

  // Closing the server's input lets it finish. A signal death or a non-zero exit status then fails
  // the run.
  close(child->in);
  int status = 0;
  waitpid(child->pid, &status, 0);
  close(child->out);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_roundtrip: the server ended with status %d\n", status);
    return 1;
  }
  return 0;
}

}  // namespace

// The count must be a whole decimal string of at least 1. "20000x" is rejected because end stops
// at 'x'. An empty string is rejected because strtol returns 0.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s path/to/korvi-mcp [round trips, default 20000]\n", argv[0]);
    return 2;
  }
  long n = 20000;
  if (argc == 3) {
    char* end = nullptr;
    n = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || n < 1) {
      std::fprintf(stderr, "bad round-trip count: %s\n", argv[2]);
      return 2;
    }
  }
  return Run(argv[1], n);
}
