#pragma once
// Push LAN: the recording streamed live, as MPEG-TS over UDP, to a receiver on the local
// network. These are the rules of where it may go; the stream itself is a second output of
// the recording's FFmpeg (ffargs::recording_args).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/record_config.hpp"

namespace ekr::lan {

inline constexpr uint32_t kMinPort = 1024;
inline constexpr uint32_t kMaxPort = 65535;

struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;                 // an IPv6 interface ("eth0", "12"), as typed
};

// A numeric address: IPv4 dotted decimal (four parts, no leading zeros, which some readers
// take for octal) or IPv6 text with an optional "%zone"; nullopt for anything else.
std::optional<Address> parse_address(std::string_view text);

enum class Scope {
  loopback,     // this computer
  private_net,  // 10/8, 172.16/12, 192.168/16, fc00::/7
  link_local,   // 169.254/16, fe80::/10
  multicast,    // 224/4, ff00::/8
  unusable,     // no one computer: 0.0.0.0/8, 255.255.255.255, ::
  public_net,   // everything else, shared address space (100.64/10) included
};
Scope scope_of(const Address& a);

// Where the stream goes, as FFmpeg's udp:// URL writes it.
struct Destination {
  std::string host;  // "10.0.0.50", "[fe80::1%eth0]"
  bool multicast = false;
};

// The system's resolver: numeric addresses for a host name, or its error text.
using Resolver =
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string&)>;

// The typed target checked: an address in the local network, or a host name whose every
// address is. A name's own address is what is sent to, so it is not looked up again later.
// The error is the text the user is shown.
std::expected<Destination, std::string> check_target(std::string_view typed,
                                                     const Resolver& resolve);

// "udp://HOST:PORT?pkt_size=1316", with a TTL of 1 for a multicast group (it stays on the
// local link).
std::string push_url(const Destination& d, uint32_t port);

// Every check of a start with the switch on (codec, address, port) and the URL for each
// of `files` outputs: one file per monitor streams monitor N to port + N. Empty when the
// switch is off.
std::expected<std::vector<std::string>, std::string> push_urls(const RecordConfig& cfg,
                                                               std::size_t files,
                                                               const Resolver& resolve);

// FFmpeg's word that the stream stopped while the file goes on (tee drops the failed
// output): the reason it gives, or nullopt.
std::optional<std::string> push_failure_in_log(std::string_view log);
// That reason in words for the user: the common ones in Polish (FFmpeg words them by errno on
// Linux and only by number for Winsock's), anything else as FFmpeg gave it.
std::string push_failure_reason(std::string_view ffmpeg_reason);

}  // namespace ekr::lan
