// The instance channel on Windows: a named pipe per user whose security descriptor admits
// that user only; each end also checks the other's token user before a byte is exchanged.
#include <windows.h>
//
#include <sddl.h>

#include <atomic>
#include <vector>

#include "platform/instance_channel.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::platform {
namespace {

using win::UniqueHandle;
using Clock = std::chrono::steady_clock;

// The token user of a process (ours with GetCurrentProcess()), as its SID's bytes.
std::expected<std::vector<unsigned char>, std::string> process_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw))
    return std::unexpected("OpenProcessToken: " + win::last_error_text());
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
    return std::unexpected("GetTokenInformation: " + win::last_error_text());
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

std::expected<std::wstring, std::string> sid_string(std::vector<unsigned char>& sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<PSID>(sid.data()), &text))
    return std::unexpected("ConvertSidToStringSid: " + win::last_error_text());
  std::wstring s(text);
  ::LocalFree(text);
  return s;
}

// Whether the process at the other end runs as `user`; the text says why not.
std::expected<void, std::string> same_user(ULONG pid, const std::vector<unsigned char>& user) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid())
    return std::unexpected("OpenProcess " + std::to_string(pid) + ": " + win::last_error_text());
  auto theirs = process_user(process.get());
  if (!theirs) return std::unexpected(theirs.error());
  if (*theirs != user) {
    auto text = sid_string(*theirs);
    return std::unexpected("użytkownik " + (text ? win::narrow(*text) : std::string("?")) +
                           " (proces " + std::to_string(pid) + ")");
  }
  return {};
}

struct Identity {
  std::vector<unsigned char> user;
  std::wstring pipe_name;
  std::wstring mutex_name;
  std::wstring sddl;
};

std::expected<Identity, std::string> identity() {
  auto user = process_user(::GetCurrentProcess());
  if (!user) return std::unexpected(user.error());
  auto sid = sid_string(*user);
  if (!sid) return std::unexpected(sid.error());
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  // One instance per user and logon session.
  const std::wstring name = L"ekranolog-instance-" + *sid + L"-" + std::to_wstring(session);
  return Identity{std::move(*user), L"\\\\.\\pipe\\" + name, L"Local\\" + name,
                  L"D:P(A;;GA;;;" + *sid + L")"};
}

DWORD ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

class PipePeer final : public ChannelPeer {
 public:
  PipePeer(UniqueHandle pipe, UniqueHandle event, bool server)
      : pipe_(std::move(pipe)), event_(std::move(event)), server_(server) {}
  ~PipePeer() override {
    // Our answer reaches the client before the pipe goes.
    if (server_) {
      ::FlushFileBuffers(pipe_.get());
      ::DisconnectNamedPipe(pipe_.get());
    }
  }

  std::expected<void, std::string> write_all(std::string_view bytes,
                                             std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
      auto n = io(true, const_cast<char*>(bytes.data()), bytes.size(), deadline);
      if (!n) return std::unexpected(n.error());
      bytes.remove_prefix(*n);
    }
    return {};
  }

 private:
  // One overlapped read or write, cancelled (and waited for, so the OVERLAPPED outlives it)
  // when the deadline passes. A read of 0 bytes is the end of the connection.
  std::expected<std::size_t, std::string> io(bool write, char* data, std::size_t size,
                                             Clock::time_point deadline) {
    ::ResetEvent(event_.get());
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    const DWORD want = static_cast<DWORD>(size > 65536 ? 65536 : size);
    DWORD done = 0;
    const BOOL ok = write ? ::WriteFile(pipe_.get(), data, want, nullptr, &ov)
                          : ::ReadFile(pipe_.get(), data, want, nullptr, &ov);
    DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      if (::WaitForSingleObject(event_.get(), ms_left(deadline)) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe_.get(), &ov);
        ::GetOverlappedResult(pipe_.get(), &ov, &done, TRUE);
        return std::unexpected("przekroczony czas oczekiwania");
      }
      err = ERROR_SUCCESS;
    }
    if (err == ERROR_SUCCESS && !::GetOverlappedResult(pipe_.get(), &ov, &done, FALSE))
      err = ::GetLastError();
    if (!write && (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED)) return 0;
    if (err != ERROR_SUCCESS) return std::unexpected(win::error_text(err));
    return static_cast<std::size_t>(done);
  }

  std::expected<std::size_t, std::string> read_some(char* data, std::size_t size,
                                                    Clock::time_point deadline) override {
    return io(false, data, size, deadline);
  }

  UniqueHandle pipe_;
  UniqueHandle event_;
  bool server_;
};

class PipeListener final : public InstanceListener {
 public:
  PipeListener(Identity id, PSECURITY_DESCRIPTOR sd, UniqueHandle mutex, UniqueHandle first,
               UniqueHandle wake)
      : id_(std::move(id)),
        sd_(sd),
        mutex_(std::move(mutex)),
        next_(std::move(first)),
        wake_(std::move(wake)) {}
  ~PipeListener() override { ::LocalFree(sd_); }

  Accepted accept() override {
    for (;;) {
      if (closed_.load() || !next_.valid()) return {};
      UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event.valid()) return {nullptr, "CreateEventW: " + win::last_error_text()};
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      DWORD err = ::ConnectNamedPipe(next_.get(), &ov) ? ERROR_SUCCESS : ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        HANDLE both[2] = {event.get(), wake_.get()};
        const DWORD w = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
        DWORD ignored = 0;
        if (w != WAIT_OBJECT_0) {
          ::CancelIoEx(next_.get(), &ov);
          ::GetOverlappedResult(next_.get(), &ov, &ignored, TRUE);
          return {};
        }
        err = ::GetOverlappedResult(next_.get(), &ov, &ignored, FALSE) ? ERROR_SUCCESS
                                                                       : ::GetLastError();
      }
      if (err == ERROR_PIPE_CONNECTED) err = ERROR_SUCCESS;
      if (err != ERROR_SUCCESS) {
        ::DisconnectNamedPipe(next_.get());
        if (err == ERROR_NO_DATA) continue;  // the client left before we looked
        return {nullptr, "ConnectNamedPipe: " + win::error_text(err)};
      }
      UniqueHandle connected = std::move(next_);
      // The next instance exists before this one is handed on, so a client never finds the
      // name missing while an instance runs.
      next_ = create_pipe(id_, sd_, false);
      ULONG pid = 0;
      if (!::GetNamedPipeClientProcessId(connected.get(), &pid)) {
        ::DisconnectNamedPipe(connected.get());
        return {nullptr, "GetNamedPipeClientProcessId: " + win::last_error_text()};
      }
      if (auto same = same_user(pid, id_.user); !same) {
        ::DisconnectNamedPipe(connected.get());
        return {nullptr, same.error()};
      }
      return {std::make_unique<PipePeer>(std::move(connected), std::move(event), true), {}};
    }
  }

  void close() override {
    closed_.store(true);
    ::SetEvent(wake_.get());
  }

  static UniqueHandle create_pipe(const Identity& id, PSECURITY_DESCRIPTOR sd, bool first) {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
    // FILE_FLAG_FIRST_PIPE_INSTANCE: the first fails when the name exists, which is how a
    // running instance (or anyone squatting on the name) is found.
    return UniqueHandle(::CreateNamedPipeW(
        id.pipe_name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &sa));
  }

 private:
  Identity id_;
  PSECURITY_DESCRIPTOR sd_;
  UniqueHandle mutex_;  // its existence says an instance runs; gone with the process
  UniqueHandle next_;   // the instance the next client connects to
  UniqueHandle wake_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::expected<std::unique_ptr<InstanceListener>, ClaimError> claim_instance() {
  auto id = identity();
  if (!id) return std::unexpected(ClaimError{false, id.error()});
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(id->sddl.c_str(), SDDL_REVISION_1,
                                                              &sd, nullptr))
    return std::unexpected(
        ClaimError{false, "ConvertStringSecurityDescriptor: " + win::last_error_text()});
  // The named mutex says who the instance is (not every implementation of pipes refuses a
  // second first instance); the system removes it however the process ends.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  UniqueHandle mutex(::CreateMutexW(&sa, FALSE, id->mutex_name.c_str()));
  const DWORD mutex_err = ::GetLastError();
  if (!mutex.valid() || mutex_err == ERROR_ALREADY_EXISTS) {
    ::LocalFree(sd);
    // Access denied: someone else's object of that name, which the client's check of the
    // pipe's owner then reports.
    if (mutex_err == ERROR_ALREADY_EXISTS || mutex_err == ERROR_ACCESS_DENIED)
      return std::unexpected(ClaimError{true, "instance running"});
    return std::unexpected(ClaimError{false, "CreateMutexW: " + win::error_text(mutex_err)});
  }
  UniqueHandle first = PipeListener::create_pipe(*id, sd, true);
  if (!first.valid()) {
    const DWORD err = ::GetLastError();
    ::LocalFree(sd);
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY)
      return std::unexpected(ClaimError{true, "instance running"});
    return std::unexpected(ClaimError{false, "CreateNamedPipeW: " + win::error_text(err)});
  }
  UniqueHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake.valid()) {
    ::LocalFree(sd);
    return std::unexpected(ClaimError{false, "CreateEventW: " + win::last_error_text()});
  }
  return std::make_unique<PipeListener>(std::move(*id), sd, std::move(mutex), std::move(first),
                                        std::move(wake));
}

std::expected<std::unique_ptr<ChannelPeer>, ConnectError> connect_instance(
    std::chrono::milliseconds limit) {
  auto id = identity();
  if (!id) return std::unexpected(ConnectError{false, id.error()});
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Identification only: the server may learn who we are, not act as us.
    UniqueHandle pipe(::CreateFileW(
        id->pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) {
      ULONG pid = 0;
      if (!::GetNamedPipeServerProcessId(pipe.get(), &pid))
        return std::unexpected(
            ConnectError{false, "GetNamedPipeServerProcessId: " + win::last_error_text()});
      if (auto same = same_user(pid, id->user); !same)
        return std::unexpected(ConnectError{false, "potok należy do: " + same.error()});
      // Lets the instance bring its window to the front when asked to show it.
      ::AllowSetForegroundWindow(pid);
      UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event.valid())
        return std::unexpected(ConnectError{false, "CreateEventW: " + win::last_error_text()});
      return std::make_unique<PipePeer>(std::move(pipe), std::move(event), false);
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) {
      // No pipe: no instance, unless one is starting (its mutex is there, its pipe not yet).
      UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, id->mutex_name.c_str()));
      if (!mutex.valid() && ::GetLastError() == ERROR_FILE_NOT_FOUND)
        return std::unexpected(ConnectError{true, "no instance"});
    } else if (err != ERROR_PIPE_BUSY) {
      return std::unexpected(ConnectError{false, "CreateFileW: " + win::error_text(err)});
    }
    if (Clock::now() >= deadline)
      return std::unexpected(ConnectError{false, "CreateFileW: " + win::error_text(err)});
    if (err == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(id->pipe_name.c_str(), ms_left(deadline));
    else
      ::Sleep(50);
  }
}

}  // namespace ekr::platform
