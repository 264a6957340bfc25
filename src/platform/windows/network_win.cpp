/*
 * Turns a host name into the numeric text of its IPv4 and IPv6 addresses, in the order Winsock
 * lists them, or into an error text.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "platform/network.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::platform {

std::expected<std::vector<std::string>, std::string> resolve_host(const std::string& host) {
  // Winsock counts its users; this call is one for as long as it runs.
  WSADATA wsa{};
  if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0)
    return std::unexpected(win::error_text(static_cast<DWORD>(rc)));
  // Declared only once WSAStartup has succeeded, so the counts balance, and before `owner`, so the
  // address list is freed while Winsock is still up.
  struct Cleanup {
    ~Cleanup() { ::WSACleanup(); }
  } cleanup;
  const std::wstring wide = win::widen(host);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps an address from being listed once per type.
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* found = nullptr;
  if (const int rc = ::GetAddrInfoW(wide.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(win::error_text(static_cast<DWORD>(rc)));
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> owner(found, &::FreeAddrInfoW);
  std::vector<std::string> out;
  for (const ADDRINFOW* a = found; a; a = a->ai_next) {
    wchar_t text[NI_MAXHOST];
    // Numeric form needs no reverse lookup; an address that cannot be formatted is skipped.
    if (::GetNameInfoW(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, NI_MAXHOST, nullptr,
                       0, NI_NUMERICHOST) == 0)
      out.push_back(win::narrow(text));
  }
  if (out.empty()) return std::unexpected(std::string("no address"));
  return out;
}

}  // namespace ekr::platform
