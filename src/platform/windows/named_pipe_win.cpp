// A pipe on Windows: a named pipe FFmpeg opens by name. We are the server and only write; every
// wait is overlapped so the stop flag is looked at every 50 ms.
#include <windows.h>
//
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/pipe.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::platform {

namespace {

using win::UniqueHandle;

// A security descriptor that admits the current user only. Without one the pipe would get
// the default DACL, and another local account could connect before FFmpeg and listen to
// everything the user plays.
class UserOnlyDescriptor {
 public:
  UserOnlyDescriptor() = default;
  UserOnlyDescriptor(const UserOnlyDescriptor&) = delete;
  UserOnlyDescriptor& operator=(const UserOnlyDescriptor&) = delete;
  ~UserOnlyDescriptor() {
    if (sd_) ::LocalFree(sd_);
  }

  std::expected<void, std::string> build() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token))
      return std::unexpected("OpenProcessToken: " + win::last_error_text());
    UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
      return std::unexpected("GetTokenInformation: " + win::last_error_text());
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &sid))
      return std::unexpected("ConvertSidToStringSid: " + win::last_error_text());
    // Protected DACL: full access for this user, nobody else, nothing inherited.
    const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                                nullptr))
      return std::unexpected("ConvertStringSecurityDescriptor: " + win::last_error_text());
    return {};
  }
  SECURITY_ATTRIBUTES attributes() const {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

class NamedPipeServer final : public PipeServer {
 public:
  NamedPipeServer(std::string name, UniqueHandle event, UniqueHandle pipe)
      : name_(std::move(name)), event_(std::move(event)), pipe_(std::move(pipe)) {}

  const std::string& name() const override { return name_; }
  const std::string& error_text() const override { return error_; }

  ConnectResult wait_for_client(const std::atomic<bool>& stop) override {
    if (!::ResetEvent(event_.get())) return failed(::GetLastError());
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    if (::ConnectNamedPipe(pipe_.get(), &ov)) return ConnectResult::Connected;
    DWORD err = ::GetLastError();
    if (err == ERROR_PIPE_CONNECTED) return ConnectResult::Connected;
    if (err == ERROR_IO_PENDING) err = wait_pending(ov, stop);
    if (err == ERROR_SUCCESS) return ConnectResult::Connected;
    if (err == ERROR_OPERATION_ABORTED && stop.load()) return ConnectResult::Stopped;
    return failed(err);
  }

  std::expected<void, std::string> write(std::span<const uint8_t> bytes,
                                         const std::atomic<bool>& stop) override {
    if (bytes.empty()) return {};
    if (!::ResetEvent(event_.get())) return std::unexpected(win::last_error_text());
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    // One write of at most a second of audio, well inside 32 bits.
    if (::WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov))
      return {};
    DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) err = wait_pending(ov, stop);
    if (err == ERROR_SUCCESS) return {};
    return std::unexpected(win::error_text(err));
  }

  void disconnect() override { ::DisconnectNamedPipe(pipe_.get()); }

 private:
  ConnectResult failed(DWORD err) {
    error_ = win::error_text(err);
    return ConnectResult::Failed;
  }

  // Completes a pending operation, or cancels it when the stop flag is set; the cancelled
  // operation is waited for so that the OVERLAPPED outlives it.
  DWORD wait_pending(OVERLAPPED& ov, const std::atomic<bool>& stop) {
    DWORD transferred = 0;
    while (!stop.load()) {
      const DWORD w = ::WaitForSingleObject(event_.get(), 50);
      if (w == WAIT_TIMEOUT) continue;
      if (w != WAIT_OBJECT_0) break;
      if (::GetOverlappedResult(pipe_.get(), &ov, &transferred, FALSE)) return ERROR_SUCCESS;
      return ::GetLastError();
    }
    ::CancelIoEx(pipe_.get(), &ov);
    ::GetOverlappedResult(pipe_.get(), &ov, &transferred, TRUE);
    return ERROR_OPERATION_ABORTED;
  }

  std::string name_;
  std::string error_;
  // Declared before the pipe so that the pipe is closed first.
  UniqueHandle event_;
  UniqueHandle pipe_;
};

}  // namespace

std::expected<std::unique_ptr<PipeServer>, std::string> create_pipe(const std::string& name) {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return std::unexpected("CreateEventW: " + win::last_error_text());
  UserOnlyDescriptor sd;
  if (auto built = sd.build(); !built) return std::unexpected(built.error());
  SECURITY_ATTRIBUTES sa = sd.attributes();
  // FILE_FLAG_FIRST_PIPE_INSTANCE: fail rather than join a pipe someone else created first.
  UniqueHandle pipe(::CreateNamedPipeW(
      win::widen(name).c_str(),
      PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 0, 0,
      &sa));
  if (!pipe.valid()) return std::unexpected("CreateNamedPipeW: " + win::last_error_text());
  return std::make_unique<NamedPipeServer>(name, std::move(event), std::move(pipe));
}

std::string_view pipe_create_failure() { return "CreateNamedPipe failed"; }

std::string_view pipe_connect_failure() { return "ConnectNamedPipe failed"; }

}  // namespace ekr::platform
