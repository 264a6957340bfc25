// Child processes on Windows: CreateProcessW without a console window, one command line
// quoted from the argument vector, and only the child's own standard handles inherited.
#include <windows.h>

#include <cwchar>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::platform {

using win::UniqueHandle;

namespace {

// Quotes one argument so that CommandLineToArgvW and the C runtime give it back unchanged:
// backslashes are literal except in front of a double quote, where each pair stands for one
// backslash and an odd one escapes the quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote follows, so trailing backslashes are doubled.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const Command& cmd) {
  std::wstring line;
  append_quoted(line, win::widen(cmd.program));
  for (const auto& a : cmd.args) {
    line += L' ';
    append_quoted(line, win::widen(a));
  }
  return line;
}

std::wstring own_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::wstring folder_of_executable() {
  const std::wstring buf = own_executable();
  const auto slash = buf.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : buf.substr(0, slash);
}

std::wstring system_folder(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH];
  const UINT n = get(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

bool is_file(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A bare program name is looked up in the program's own folder, the system folder, the
// Windows folder and PATH, in that order. The current folder is never searched, so a
// file dropped into it cannot stand in for FFmpeg.
std::optional<std::wstring> resolve_program(const std::wstring& program) {
  if (program.find_first_of(L"\\/:") != std::wstring::npos) return program;
  std::wstring name = program;
  const auto dot = name.find_last_of(L'.');
  if (dot == std::wstring::npos) name += L".exe";
  std::vector<std::wstring> folders{folder_of_executable(), system_folder(::GetSystemDirectoryW),
                                    system_folder(::GetWindowsDirectoryW)};
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n > 0) {
    std::wstring path(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(L"PATH", path.data(), n);
    path.resize(got);
    std::size_t start = 0;
    while (start <= path.size()) {
      const auto end = path.find(L';', start);
      std::wstring entry =
          path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
        entry = entry.substr(1, entry.size() - 2);
      folders.push_back(std::move(entry));
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
  }
  for (const auto& f : folders) {
    // An empty or relative entry would mean the current folder.
    if (f.size() < 2 || !(f[1] == L':' || (f[0] == L'\\' && f[1] == L'\\'))) continue;
    std::wstring candidate = f;
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += name;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

StartError start_error(DWORD code) {
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
                       code == ERROR_BAD_PATHNAME || code == ERROR_INVALID_NAME;
  return StartError{missing, win::error_text(code)};
}

// An inheritable copy of a handle, for the child's standard streams only.
std::expected<UniqueHandle, std::string> inheritable_copy(HANDLE h) {
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return std::unexpected(win::last_error_text());
  return UniqueHandle(dup);
}

std::expected<UniqueHandle, std::string> open_null(bool for_writing) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error_text());
  return UniqueHandle(h);
}

// A pipe whose child end (the read end when `child_reads`, else the write end) is
// inheritable and whose parent end is not.
struct Pipe {
  UniqueHandle read, write;
};
std::expected<Pipe, std::string> make_pipe(bool child_reads) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return std::unexpected(win::last_error_text());
  Pipe p{UniqueHandle(r), UniqueHandle(w)};
  HANDLE child = child_reads ? r : w;
  if (!::SetHandleInformation(child, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return std::unexpected(win::last_error_text());
  return p;
}

// Owns the attribute list that limits inheritance to the listed handles.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }
  std::expected<LPPROC_THREAD_ATTRIBUTE_LIST, std::string> build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size))
      return std::unexpected(win::last_error_text());
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return std::unexpected(win::last_error_text());
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

// The one place that creates processes. The three handles, and the extra ones a guard gets,
// must be inheritable; nothing else is inherited.
std::expected<UniqueHandle, StartError> create_process(const Command& cmd, HANDLE in, HANDLE out,
                                                       HANDLE err,
                                                       const std::vector<HANDLE>& extra = {}) {
  const std::wstring program = win::widen(cmd.program);
  const auto resolved = resolve_program(program);
  if (!resolved) return std::unexpected(start_error(ERROR_FILE_NOT_FOUND));
  std::wstring line = command_line(cmd);

  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    bool seen = false;
    for (HANDLE x : inherit) seen = seen || x == h;
    if (!seen) inherit.push_back(h);
  }
  inherit.insert(inherit.end(), extra.begin(), extra.end());
  HandleList handles(std::move(inherit));
  auto list = handles.build();
  if (!list) return std::unexpected(StartError{false, list.error()});

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = *list;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(resolved->c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi))
    return std::unexpected(start_error(::GetLastError()));
  ::CloseHandle(pi.hThread);
  return UniqueHandle(pi.hProcess);
}

int32_t exit_code_of(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  // NTSTATUS-style codes read as negative numbers.
  return static_cast<int32_t>(code);
}

// ---- the recorder's guard ----
// FFmpeg on Windows takes a broken standard input for "no key pressed": a recorder whose
// owner died (killed, crashed) would record on until the disk is full, and a job object
// would end it at once, without the end of its file. So every recorder gets a guard: this
// same program started again with kGuardSwitch, holding our process, the recorder and a copy
// of the recorder's standard-input pipe. When we end first, however we end, the guard writes
// "q" as a stop would, so FFmpeg finishes its file, and ends it if it has not done so in time.
// The guard ends with the recorder.
constexpr wchar_t kGuardSwitch[] = L"--ekranolog-recorder-guard";
constexpr DWORD kGuardGraceMs = 20000;

[[noreturn]] void run_guard(HANDLE owner, HANDLE recorder, HANDLE input) {
  HANDLE watched[2] = {recorder, owner};
  if (::WaitForMultipleObjects(2, watched, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    DWORD written = 0;
    ::WriteFile(input, "q", 1, &written, nullptr);
    if (::WaitForSingleObject(recorder, kGuardGraceMs) != WAIT_OBJECT_0)
      ::TerminateProcess(recorder, 1);
  }
  ::ExitProcess(0);
}

// Runs before main() in every program of ours: a guard started by start_guard() does its
// work and ends here, before anything else of the program starts.
[[maybe_unused]] const bool g_guard_checked = [] {
  const std::wstring_view line = ::GetCommandLineW();
  const auto at = line.find(kGuardSwitch);
  if (at == std::wstring_view::npos) return true;
  std::wstring rest(line.substr(at + std::wcslen(kGuardSwitch)));
  wchar_t* next = rest.data();
  HANDLE handles[3] = {};
  for (HANDLE& h : handles) {
    wchar_t* end = nullptr;
    h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(next, &end, 10)));
    if (end == next || !h) return true;  // not a guard's command line after all
    next = end;
  }
  run_guard(handles[0], handles[1], handles[2]);
}();

std::expected<UniqueHandle, std::string> inheritable_duplicate(HANDLE h, DWORD access,
                                                               DWORD options) {
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, access, TRUE,
                         options))
    return std::unexpected(win::last_error_text());
  return UniqueHandle(dup);
}

std::string handle_number(const UniqueHandle& h) {
  return std::to_string(reinterpret_cast<uintptr_t>(h.get()));
}

// Starts the guard of a recorder; `input` is our end of its standard-input pipe. The guard
// gets its own copies of the handles; ours are closed again here.
std::expected<void, std::string> start_guard(HANDLE recorder, HANDLE input) {
  auto owner = inheritable_duplicate(::GetCurrentProcess(), SYNCHRONIZE, 0);
  if (!owner) return std::unexpected(owner.error());
  auto watched = inheritable_duplicate(recorder, SYNCHRONIZE | PROCESS_TERMINATE, 0);
  if (!watched) return std::unexpected(watched.error());
  auto pipe = inheritable_duplicate(input, 0, DUPLICATE_SAME_ACCESS);
  if (!pipe) return std::unexpected(pipe.error());
  auto in = open_null(false);
  if (!in) return std::unexpected(in.error());
  auto out = open_null(true);
  if (!out) return std::unexpected(out.error());
  const Command cmd{win::narrow(own_executable()),
                    {win::narrow(kGuardSwitch), handle_number(*owner), handle_number(*watched),
                     handle_number(*pipe)}};
  auto guard = create_process(cmd, in->get(), out->get(), out->get(),
                              {owner->get(), watched->get(), pipe->get()});
  if (!guard) return std::unexpected(guard.error().message);
  return {};
}

std::string read_to_end(HANDLE h, std::string& sink) {
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      const DWORD e = ::GetLastError();
      // The child closed its end: that is the end of the stream, not a failure.
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return {};
      return win::error_text(e);
    }
    if (got == 0) return {};
    sink.append(buf, got);
  }
}

}  // namespace

const char* executable_suffix() { return ".exe"; }

std::optional<std::string> find_program(const std::string& program) {
  const auto found = resolve_program(win::widen(program));
  if (!found) return std::nullopt;
  return win::narrow(*found);
}

void UniqueFd::reset(intptr_t fd) {
  if (fd_ != -1 && fd_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
  fd_ = fd;
}

namespace {
HANDLE process_of(const UniqueFd& process) { return reinterpret_cast<HANDLE>(process.get()); }
}  // namespace

std::expected<std::optional<int32_t>, std::string> Child::try_wait() {
  if (exit_code_) return exit_code_;
  if (!process_.valid()) return std::unexpected(win::error_text(ERROR_INVALID_HANDLE));
  const HANDLE h = process_of(process_);
  switch (::WaitForSingleObject(h, 0)) {
    case WAIT_OBJECT_0:
      exit_code_ = exit_code_of(h);
      return exit_code_;
    case WAIT_TIMEOUT:
      return std::optional<int32_t>{};
    default:
      return std::unexpected(win::last_error_text());
  }
}

int32_t Child::wait() {
  if (exit_code_) return *exit_code_;
  if (!process_.valid()) return -1;
  const HANDLE h = process_of(process_);
  if (::WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return -1;
  exit_code_ = exit_code_of(h);
  return *exit_code_;
}

void Child::terminate() {
  if (pid_ <= 0 || exit_code_ || !process_.valid()) return;
  ::TerminateProcess(process_of(process_), 1);
}

std::expected<CapturedOutput, StartError> run_to_completion(const Command& cmd, bool capture_stdout,
                                                            bool capture_stderr) {
  auto in = open_null(false);
  if (!in) return std::unexpected(StartError{false, in.error()});
  struct Stream {
    UniqueHandle parent;  // our read end, when captured
    UniqueHandle child;   // what the child gets
  };
  Stream streams[2];
  for (int k = 0; k < 2; ++k) {
    if (k == 0 ? capture_stdout : capture_stderr) {
      auto p = make_pipe(false);
      if (!p) return std::unexpected(StartError{false, p.error()});
      streams[k].parent = std::move(p->read);
      streams[k].child = std::move(p->write);
    } else {
      auto n = open_null(true);
      if (!n) return std::unexpected(StartError{false, n.error()});
      streams[k].child = std::move(*n);
    }
  }
  auto process = create_process(cmd, in->get(), streams[0].child.get(), streams[1].child.get());
  // Our copies of the child's ends must go, or the reads below never see the end.
  in->reset();
  streams[0].child.reset();
  streams[1].child.reset();
  if (!process) return std::unexpected(process.error());

  CapturedOutput result;
  std::string out_error, err_error;
  {
    // Both pipes drain at once so a child that fills one cannot block on the other.
    std::jthread err_reader;
    if (streams[1].parent.valid())
      err_reader = std::jthread(
          [&] { err_error = read_to_end(streams[1].parent.get(), result.stderr_bytes); });
    if (streams[0].parent.valid())
      out_error = read_to_end(streams[0].parent.get(), result.stdout_bytes);
  }
  if (::WaitForSingleObject(process->get(), INFINITE) != WAIT_OBJECT_0)
    return std::unexpected(StartError{false, win::last_error_text()});
  result.exit_code = exit_code_of(process->get());
  if (!out_error.empty()) return std::unexpected(StartError{false, out_error});
  if (!err_error.empty()) return std::unexpected(StartError{false, err_error});
  return result;
}

std::expected<Child, StartError> spawn_with_stdin_pipe(const Command& cmd,
                                                       const UniqueFd& stderr_file) {
  auto pipe = make_pipe(true);
  if (!pipe) return std::unexpected(StartError{false, pipe.error()});
  auto out = open_null(true);
  if (!out) return std::unexpected(StartError{false, out.error()});
  auto err = inheritable_copy(reinterpret_cast<HANDLE>(stderr_file.get()));
  if (!err) return std::unexpected(StartError{false, err.error()});
  auto process = create_process(cmd, pipe->read.get(), out->get(), err->get());
  if (!process) return std::unexpected(process.error());
  // Without its guard the recorder would outlive us should we die: it is not started.
  if (auto guard = start_guard(process->get(), pipe->write.get()); !guard) {
    ::TerminateProcess(process->get(), 1);
    ::WaitForSingleObject(process->get(), INFINITE);
    return std::unexpected(StartError{false, "recorder guard: " + guard.error()});
  }
  const auto pid = static_cast<int64_t>(::GetProcessId(process->get()));
  return Child(pid, UniqueFd(reinterpret_cast<intptr_t>(pipe->write.release())),
               UniqueFd(reinterpret_cast<intptr_t>(process->release())));
}

std::expected<UniqueFd, std::string> create_truncated(const std::string& path) {
  // Others may read the log while the child writes it.
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error_text());
  return UniqueFd(reinterpret_cast<intptr_t>(h));
}

bool write_all(const UniqueFd& fd, std::string_view bytes) {
  if (!fd.valid()) return false;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(fd.get()), bytes.data(), chunk, &written, nullptr))
      return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace ekr::platform
