// Workspace figures against plain system calls: read, write and edit of a
// 16 MiB file, and a recursive listing of 100,000 files against a plain
// openat/readdir/fstatat walk. Before the timings, each operation runs once
// in a child process to report its peak memory (ru_maxrss growth).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "workspace/workspace.h"

namespace {

namespace fs = std::filesystem;
using korvi::workspace::Workspace;

// 16 << 20 is 16,777,216 bytes.
constexpr std::size_t kPayload = 16u << 20;
// 100 directories of 1000 files give 100,000 files. PlainWalk also counts the 100 directories, so
// it reports 100,100 entries.
constexpr int kDirs = 100;
constexpr int kFilesPerDir = 1000;

struct Env {
  std::string dir;
  std::string root;
  std::shared_ptr<const Workspace> ws;
  std::string payload;
};
// Built by SetUp before any benchmark or memory report runs; every benchmark reads from it.
Env* env = nullptr;

// kPayload-64 bytes of 'x' with a five-byte marker such as "@@A@@" inserted at offset 8,388,576,
// the middle. The marker occurs exactly once, which both edit paths rely on.
std::string EditText(char marker) {
  std::string s(kPayload - 64, 'x');
  s.insert(s.size() / 2, std::string("@@") + marker + "@@");
  return s;
}

// Retries partial writes until all data is out; an error or a zero-byte write aborts.
void PutPlain(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Sizes the string from fstat without filling it, since the lambda keeps all n bytes unset. The
// reads then fill it in place until it is full or read returns 0 or an error.
std::string GetPlain(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  struct stat st {};
  ::fstat(fd, &st);
  std::string s;
  s.resize_and_overwrite(static_cast<std::size_t>(st.st_size),
                         [](char*, std::size_t n) { return n; });
  for (std::size_t off = 0; off < s.size();) {
    ssize_t n = ::read(fd, s.data() + off, s.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return s;
}

// Plain walk: counts the entries below `dir` with lstat information.
std::size_t PlainWalk(int dirFd) {
  DIR* d = ::fdopendir(dirFd);
  std::size_t count = 0;
  while (const dirent* de = ::readdir(d)) {
    if (de->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++count;
    if (S_ISDIR(st.st_mode)) {
      int child = ::openat(::dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) count += PlainWalk(child);
    }
  }
  ::closedir(d);
  return count;
}

void SetUp() {
  env = new Env;
  // mkdtemp rewrites the XXXXXX suffix inside tmpl's buffer in place, giving the unique directory
  // name.
  const char* base = std::getenv("TMPDIR");  // TMPDIR=/dev/shm leaves the disk out
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvi-ws-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  env->dir = tmpl;
  env->root = env->dir + "/root";
  auto ws = Workspace::New(env->root, {}, 0);
  if (!ws) std::abort();
  env->ws = *ws;
  env->payload.assign(kPayload, 'p');
  PutPlain(env->root + "/big.png", env->payload);
  PutPlain(env->root + "/edit.txt", EditText('A'));
  for (int d = 0; d < kDirs; ++d) {
    std::string sub = env->root + "/tree/d" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < kFilesPerDir; ++f)
      PutPlain(sub + "/file-" + std::to_string(f) + ".tpl", "x");
  }
}

// Warms the allocator and the page cache so that neither side of a
// comparison pays for first use.
void WarmUp() {
  // Two passes read both 16 MiB files through both paths, so the allocator and the page cache are
  // primed for each side.
  for (int i = 0; i < 2; ++i) {
    (void)env->ws->Read("/big.png");
    (void)GetPlain(env->root + "/big.png");
    (void)GetPlain(env->root + "/edit.txt");
  }
}

// Flushes dirty pages of earlier runs so that write-back does not run
// under the next measurement.
void Quiesce() { ::sync(); }

void BM_Read_Workspace(benchmark::State& state) {
  Quiesce();
  for (auto _ : state) {
    auto r = env->ws->Read("/big.png");
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_Read_Plain(benchmark::State& state) {
  Quiesce();
  for (auto _ : state) benchmark::DoNotOptimize(GetPlain(env->root + "/big.png"));
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_Write_Workspace(benchmark::State& state) {
  Quiesce();
  for (auto _ : state) {
    auto r = env->ws->WriteBytes("/big.png", env->payload);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_Write_Plain(benchmark::State& state) {
  Quiesce();
  for (auto _ : state) PutPlain(env->root + "/plain.png", env->payload);
  state.SetBytesProcessed(state.iterations() * kPayload);
}

// What a durable replacement would cost: temporary file, fsync, rename.
void BM_Write_PlainFsyncRename(benchmark::State& state) {
  Quiesce();
  const std::string tmp = env->root + "/.plain.tmp", dst = env->root + "/plain.png";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::size_t off = 0; off < kPayload;)
      off += ::write(fd, env->payload.data() + off, kPayload - off);
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), dst.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_Edit_Workspace(benchmark::State& state) {
  Quiesce();
  // Alternating A to B and B to A means every edit finds exactly one marker. If an odd number of
  // iterations ends with B, the edit after the loop restores A, so later edits still find "@@A@@".
  bool flip = false;
  for (auto _ : state) {
    auto n = flip ? env->ws->Edit("/edit.txt", "@@B@@", "@@A@@", false)
                  : env->ws->Edit("/edit.txt", "@@A@@", "@@B@@", false);
    if (!n) state.SkipWithError(n.error().message.c_str());
    flip = !flip;
  }
  if (flip) (void)env->ws->Edit("/edit.txt", "@@B@@", "@@A@@", false);
  state.SetBytesProcessed(state.iterations() * kPayload);
}

// Plain read(2), replace in memory, write(2) in place.
void PlainEdit(const char* from, const char* to) {
  // Aborts unless `from` occurs exactly once. The second search and the splice both assume the
  // five-byte marker length. With the marker at 8,388,576, the second search starts at 8,388,581.
  std::string s = GetPlain(env->root + "/edit.txt");
  std::size_t pos = s.find(from);
  if (pos == std::string::npos || s.find(from, pos + 5) != std::string::npos) std::abort();
  std::string out;
  out.reserve(s.size());
  out.append(s, 0, pos).append(to).append(s, pos + 5);
  PutPlain(env->root + "/edit.txt", out);
}

void BM_Edit_Plain(benchmark::State& state) {
  Quiesce();
  bool flip = false;
  for (auto _ : state) {
    flip ? PlainEdit("@@B@@", "@@A@@") : PlainEdit("@@A@@", "@@B@@");
    flip = !flip;
  }
  if (flip) PlainEdit("@@B@@", "@@A@@");
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_List_Workspace(benchmark::State& state) {
  Quiesce();
  for (auto _ : state) {
    auto l = env->ws->List("/tree", true);
    if (!l) state.SkipWithError(l.error().message.c_str());
    benchmark::DoNotOptimize(l);
    // Reads l after SkipWithError as well; the counter is overwritten every iteration with the
    // entry count of the latest listing.
    state.counters["entries"] = static_cast<double>(l->entries.size());
  }
}

void BM_List_PlainWalk(benchmark::State& state) {
  Quiesce();
  for (auto _ : state) {
    // Opens a fresh descriptor each iteration, because PlainWalk closes the one it is given.
    int fd = ::open((env->root + "/tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.counters["entries"] = static_cast<double>(PlainWalk(fd));
  }
}

// Fixed iteration counts bound the run time. Each iteration moves 16 MiB or walks 100,000 files,
// so automatic scaling would repeat them many times.
BENCHMARK(BM_Read_Workspace)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Read_Plain)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Write_Workspace)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Write_Plain)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Write_PlainFsyncRename)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Edit_Workspace)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Edit_Plain)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_List_Workspace)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_List_PlainWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

// Peak memory growth of one run of `fn`, measured in a child process.
long PeakKiB(const std::function<void()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rusage before {
    }, after{};
    ::getrusage(RUSAGE_SELF, &before);
    fn();
    ::getrusage(RUSAGE_SELF, &after);
    long delta = after.ru_maxrss - before.ru_maxrss;
    if (::write(p[1], &delta, sizeof delta) != sizeof delta) ::_exit(1);
    ::_exit(0);
  }
  ::close(p[1]);
  long delta = -1;
  if (::read(p[0], &delta, sizeof delta) != sizeof delta) delta = -1;
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return delta;
}

void ReportMemory() {
  // The changes made in the children stay on disk. Each edit case therefore applies its edit and
  // the reverse, leaving "@@A@@" for the timed edits.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"read workspace", [] { (void)env->ws->Read("/big.png"); }},
      {"read plain", [] { (void)GetPlain(env->root + "/big.png"); }},
      {"write workspace", [] { (void)env->ws->WriteBytes("/big.png", env->payload); }},
      {"write plain", [] { PutPlain(env->root + "/plain.png", env->payload); }},
      {"edit workspace",
       [] {
         (void)env->ws->Edit("/edit.txt", "@@A@@", "@@B@@", false);
         (void)env->ws->Edit("/edit.txt", "@@B@@", "@@A@@", false);
       }},
      {"edit plain",
       [] {
         PlainEdit("@@A@@", "@@B@@");
         PlainEdit("@@B@@", "@@A@@");
       }},
      {"list 100k workspace", [] { (void)env->ws->List("/tree", true); }},
      {"list 100k plain walk",
       [] { (void)PlainWalk(::open((env->root + "/tree").c_str(), O_RDONLY | O_DIRECTORY)); }},
  };
  std::printf("Peak memory growth (ru_maxrss), payload %zu KiB:\n", kPayload / 1024);
  for (const auto& [name, fn] : cases) std::printf("  %-22s %8ld KiB\n", name, PeakKiB(fn));
  std::fflush(stdout);
}

}  // namespace

// Flags are parsed first; the fixtures are built next, and the memory report runs before WarmUp
// and the timings. The temporary tree is removed at the end.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SetUp();
  ReportMemory();
  WarmUp();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(env->dir, ec);
  return 0;
}
