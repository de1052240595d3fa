// A child process for the tests that run the real binary: started in a
// working directory of the test's choosing with arguments and extra
// environment entries, its standard input, output and error on pipes the
// test holds (C runtime descriptors, binary on Windows), and its exit
// status. POSIX: fork and exec; Windows: CreateProcessW with inherited pipe
// handles and a UTF-16 environment block.
// Thread-safety: one thread drives a Child.
#pragma once

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvi::testing {

class Child {
 public:
  // Starts `program` with `args`; the parent's environment without the
  // entries whose names `drop` lists, plus `env` ("NAME=value", UTF-8).
  // Started() tells whether it ran.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        const std::vector<std::string>& env, const std::vector<std::string>& drop);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return started_; }
  int In() const { return in_; }
  int Out() const { return out_; }
  int Err() const { return err_; }
  void CloseInput();
  // The exit status once the child has ended (128 + the signal when a
  // signal ended it); -1 when it has not ended within `wait`.
  int Wait(std::chrono::milliseconds wait);

 private:
  static bool Dropped(std::string_view entry, const std::vector<std::string>& drop) {
    for (const auto& name : drop)
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
        return true;
    return false;
  }
  bool started_ = false, waited_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
#if defined(_WIN32)
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
};

#if defined(_WIN32)

namespace detail {

inline std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One argument quoted as CommandLineToArgvW reads it back.
inline std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == arg.end()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

// A pipe whose `child` end the child inherits; the other end becomes a C
// runtime descriptor of this process.
inline bool ChildPipe(bool childReads, HANDLE& child, int& parent) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 1 << 16)) return false;
  child = childReads ? rd : wr;
  HANDLE mine = childReads ? wr : rd;
  SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0);
  parent = _open_osfhandle(reinterpret_cast<intptr_t>(mine),
                           _O_BINARY | (childReads ? _O_WRONLY : _O_RDONLY));
  return parent >= 0;
}

}  // namespace detail

inline Child::Child(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const std::vector<std::string>& env,
                    const std::vector<std::string>& drop) {
  // A path of the build machine (a cross build whose tests run under wine)
  // is reached through wine's drive Z:, which maps "/".
  std::wstring cmd =
      detail::Quote(detail::Wide(program.starts_with("/") ? "Z:" + program : program));
  for (const auto& a : args) cmd += L" " + detail::Quote(detail::Wide(a));
  // The environment block: sorted entries are not required for starting.
  std::wstring block;
  if (wchar_t* parent = GetEnvironmentStringsW()) {
    for (const wchar_t* e = parent; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring entry(e);
      bool keep = true;
      for (const auto& name : drop) {
        const std::wstring w = detail::Wide(name) + L"=";
        if (_wcsnicmp(entry.c_str(), w.c_str(), w.size()) == 0) keep = false;
      }
      if (keep) block += entry + L'\0';
    }
    FreeEnvironmentStringsW(parent);
  }
  for (const auto& e : env) block += detail::Wide(e) + L'\0';
  block += L'\0';

  HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
  if (!detail::ChildPipe(true, childIn, in_) || !detail::ChildPipe(false, childOut, out_) ||
      !detail::ChildPipe(false, childErr, err_)) {
    return;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = childErr;
  PROCESS_INFORMATION pi{};
  const std::wstring dir = detail::Wide(cwd);
  started_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                            dir.c_str(), &si, &pi) != FALSE;
  CloseHandle(childIn);
  CloseHandle(childOut);
  CloseHandle(childErr);
  if (started_) {
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
  }
}

inline Child::~Child() {
  CloseInput();
  if (process_ != nullptr) {
    if (!waited_) TerminateProcess(process_, 137);
    CloseHandle(process_);
  }
  if (out_ >= 0) _close(out_);
  if (err_ >= 0) _close(err_);
}

inline void Child::CloseInput() {
  if (in_ >= 0) _close(in_);
  in_ = -1;
}

inline int Child::Wait(std::chrono::milliseconds wait) {
  if (process_ == nullptr) return -1;
  if (WaitForSingleObject(process_, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  waited_ = true;
  return static_cast<int>(code);
}

#else

inline Child::Child(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const std::vector<std::string>& env,
                    const std::vector<std::string>& drop) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!Dropped(*e, drop)) envp.emplace_back(*e);
  }
  envp.insert(envp.end(), env.begin(), env.end());
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envp) ev.push_back(e.data());
  ev.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  started_ = pid_ > 0;
}

inline Child::~Child() {
  CloseInput();
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

inline void Child::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

inline int Child::Wait(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif

}  // namespace korvi::testing
