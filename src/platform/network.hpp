#pragma once
// Looking up a host name, for checking where a live stream would go before it is sent.
#include <expected>
#include <string>
#include <vector>

namespace ekr::platform {

// The numeric addresses (IPv4 dotted, IPv6 with its "%zone" where it has one) the system's
// resolver gives for `host`, in its order; the error is the resolver's own text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> resolve_host(
    const std::string& host);

}  // namespace ekr::platform
