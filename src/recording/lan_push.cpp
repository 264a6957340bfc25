/*
 * Decides whether and where a recording may be streamed on the local network, and turns FFmpeg's
 * report of a lost stream into words for the user. push_urls checks the settings first, then has
 * check_target read the target as a number or resolve it as a name; the bytes are sorted by
 * scope_of and judged by verdict_of before push_url writes one URL per output. The parsers answer
 * nullopt for text that is not theirs, so check_target can try one reading after another, while
 * refusals travel as the error string of std::expected. Nothing is kept between calls.
 */
#include "recording/lan_push.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text/text.hpp"

namespace ekr::lan {
namespace {

// Compares the char directly: a byte above 127, negative where char is signed, is simply no digit,
// while std::isdigit would need a cast first.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The -1 for anything else is what ends the digit loop in parse_v6.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes one part per round off the front of s and leaves only by a return.
std::optional<std::array<uint8_t, 4>> parse_v4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  std::size_t part = 0;
  while (true) {
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && is_digit(s[n])) {
      value = value * 10 + static_cast<unsigned>(s[n] - '0');
      // The fourth digit ends the parse, so value stays below 10000 and cannot overflow however
      // long the text is.
      if (++n > 3) return std::nullopt;
    }
    // An empty part ("10..1") has n == 0. A single "0" is fine, but "010" is refused.
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[part++] = static_cast<uint8_t>(value);
    s.remove_prefix(n);
    // The fourth part must use up the text: "1.2.3.4.5" still holds ".5" here and fails. Returning
    // now also keeps part inside out.
    if (part == 4) return s.empty() ? std::optional(out) : std::nullopt;
    if (s.empty() || s[0] != '.') return std::nullopt;
    s.remove_prefix(1);
  }
}

// RFC 4291 text: groups of 1–4 hex digits, one "::" at most, an IPv4 tail in the last 32 bits.
std::optional<std::array<uint8_t, 16>> parse_v6(std::string_view s) {
  // Groups are stored in the order written, without the zeros "::" stands for; those are put in
  // once the count is known.
  std::array<uint16_t, 8> groups{};
  std::size_t count = 0;
  std::optional<std::size_t> gap;  // where "::" stands
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    // Text left after eight groups is too long, and a ninth would be written past the array.
    if (count == 8) return std::nullopt;
    // An IPv4 tail: the rest holds a dot before any colon.
    const auto dot = s.find('.');
    if (dot != std::string_view::npos && s.find(':') > dot) {
      // The tail fills two groups, so at most six may stand before it.
      if (count > 6) return std::nullopt;
      const auto v4 = parse_v4(s);
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      s = {};
      break;
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && hex_value(s[n]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[n]));
      if (++n > 4) return std::nullopt;
    }
    // Catches a colon where a group should start, as in ":1" or ":::1".
    if (n == 0) return std::nullopt;
    groups[count++] = static_cast<uint16_t>(value);
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.starts_with("::")) {
      // With two gaps there would be no telling how many zeros each one stands for.
      if (gap) return std::nullopt;
      gap = count;
      s.remove_prefix(2);
    } else if (s[0] == ':') {
      s.remove_prefix(1);
      if (s.empty()) return std::nullopt;  // a lone trailing colon
    } else {
      return std::nullopt;
    }
  }
  // "::" has to replace at least one group, so seven may be written beside it; without it all
  // eight must be there.
  if (gap ? count > 7 : count != 8) return std::nullopt;
  std::array<uint16_t, 8> full{};
  if (gap) {
    std::copy_n(groups.begin(), *gap, full.begin());
    // Groups after the gap are moved to the end and the zeros of full remain between. "fe80::1"
    // has count 2 and gap 1: fe80 goes to full[0], and the tail of one puts 1 in full[7].
    const std::size_t tail = count - *gap;
    std::copy_n(groups.begin() + static_cast<std::ptrdiff_t>(*gap), tail,
                full.end() - static_cast<std::ptrdiff_t>(tail));
  } else {
    full = groups;
  }
  std::array<uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    // High byte first, the order scope_of reads: group 0xfe80 becomes the bytes 0xfe, 0x80.
    out[2 * i] = static_cast<uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(full[i] & 0xff);
  }
  return out;
}

bool valid_zone(std::string_view z) {
  if (z.empty() || z.size() > 64) return false;
  return std::all_of(z.begin(), z.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-' || c == '.';
  });
}

// Letters, digits and hyphens in dot-separated labels; a last label of digits only is a
// mistyped address ("10.0.0", "1.2.3.4.5"), which resolvers would still read as one.
bool valid_host_name(std::string_view s) {
  // One closing dot is allowed, as in a fully qualified name. A second one leaves an empty label,
  // which the loop refuses.
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::string_view last;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view label = s.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!is_digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-')
        return false;
    last = label;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return !std::all_of(last.begin(), last.end(), is_digit);
}

// An IPv4 address with ":port" after it, a common way of writing both.
bool looks_like_address_with_port(std::string_view s) {
  // Also true for a name with a port ("nas:5000"). IPv6 text without brackets keeps a colon in
  // host, which neither check below accepts.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == s.size()) return false;
  const auto port = s.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
  const auto host = s.substr(0, colon);
  // What the brackets hold is not looked at: the answer only chooses which error check_target
  // gives.
  if (host.starts_with('[') && host.ends_with(']')) return true;
  return parse_v4(host) || valid_host_name(host);
}

Scope scope_v4(const uint8_t* b) {
  if (b[0] == 0) return Scope::unusable;
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return Scope::unusable;
  if (b[0] == 127) return Scope::loopback;
  if (b[0] == 10) return Scope::private_net;
  // The mask keeps the upper four bits, so 16 to 31 match: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return Scope::private_net;
  if (b[0] == 192 && b[1] == 168) return Scope::private_net;
  if (b[0] == 169 && b[1] == 254) return Scope::link_local;
  if ((b[0] & 0xf0) == 224) return Scope::multicast;
  return Scope::public_net;
}

// Keeps the spelling given, zone included. IPv6 gets brackets so that its colons cannot run into
// the port in push_url.
std::string format_text(const Address& a, std::string_view typed) {
  return a.v6 ? "[" + std::string(typed) + "]" : std::string(typed);
}

// Refusals are kept apart because check_target has a different text for each.
enum class Verdict { ok, needs_zone, not_lan, unusable };

Verdict verdict_of(const Address& a) {
  switch (scope_of(a)) {
    case Scope::loopback:
    case Scope::private_net:
    case Scope::multicast:
      return Verdict::ok;
    case Scope::link_local:
      // Without its interface an IPv6 link-local address names no network at all.
      return a.v6 && a.zone.empty() ? Verdict::needs_zone : Verdict::ok;
    case Scope::unusable:
      return Verdict::unusable;
    case Scope::public_net:
      break;
  }
  // Only scopes listed above as ok may be sent to; a scope without a case would be refused here.
  return Verdict::not_lan;
}

std::string not_lan_text(std::string_view shown) {
  return fmt::format(
      "Adres {} nie należy do sieci lokalnej. Push LAN wysyła obraz tylko do adresów "
      "prywatnych (10.x.x.x, 172.16–31.x.x, 192.168.x.x, fc00::/7), lokalnych łącza "
      "(169.254.x.x, fe80::/10), tego komputera (127.x.x.x, ::1) i grup multicast.",
      shown);
}

std::string unusable_text(std::string_view shown) {
  return fmt::format(
      "Adres {} nie może być odbiorcą Push LAN. Wpisz adres jednego komputera albo grupy "
      "multicast w sieci lokalnej.",
      shown);
}

std::string needs_zone_text(std::string_view shown) {
  return fmt::format(
      "Adres {} jest adresem lokalnym łącza IPv6 i wymaga nazwy interfejsu sieciowego, np. "
      "{}%eth0.",
      shown, shown);
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  Address a;
  if (auto v4 = parse_v4(text)) {
    std::copy(v4->begin(), v4->end(), a.bytes.begin());
    return a;
  }
  // IPv6 text has at least one colon, so host names leave here, as does an IPv4 address with a
  // zone.
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  if (const auto pct = text.find('%'); pct != std::string_view::npos) {
    // parse_v6 knows no zones, so the text is cut at the first '%'. "fe80::1%" leaves an empty
    // zone and is refused.
    a.zone = std::string(text.substr(pct + 1));
    if (!valid_zone(a.zone)) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto v6 = parse_v6(text);
  if (!v6) return std::nullopt;
  a.v6 = true;
  a.bytes = *v6;
  return a;
}

Scope scope_of(const Address& a) {
  const auto& b = a.bytes;
  if (!a.v6) return scope_v4(b.data());
  const bool zero_prefix = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  if (zero_prefix && b[10] == 0xff && b[11] == 0xff) return scope_v4(b.data() + 12);  // ::ffff:v4
  if (zero_prefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0) {
    if (b[15] == 0) return Scope::unusable;
    if (b[15] == 1) return Scope::loopback;
  }
  // Ten bits are fixed, so the second byte runs from 0x80 to 0xbf: febf:: matches and fec0:: does
  // not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return Scope::link_local;
  if ((b[0] & 0xfe) == 0xfc) return Scope::private_net;
  if (b[0] == 0xff) return Scope::multicast;
  return Scope::public_net;
}

std::expected<Destination, std::string> check_target(std::string_view typed,
                                                     const Resolver& resolve) {
  const std::string target = text::trim(typed);
  if (target.empty())
    return std::unexpected(
        "Push LAN jest włączony, ale nie podano adresu odbiorcy. Wpisz adres komputera w sieci "
        "lokalnej (np. 10.0.0.50) albo wyłącz Push LAN.");
  std::string_view bare = target;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);

  // Every verdict returns, so a numeric address never reaches the resolver.
  if (auto a = parse_address(bare)) {
    switch (verdict_of(*a)) {
      case Verdict::ok:
        return Destination{format_text(*a, bare), scope_of(*a) == Scope::multicast};
      case Verdict::needs_zone:
        return std::unexpected(needs_zone_text(bare));
      case Verdict::unusable:
        return std::unexpected(unusable_text(bare));
      case Verdict::not_lan:
        return std::unexpected(not_lan_text(bare));
    }
  }
  // Has to come before the name check, which refuses any colon and would give only the general
  // message.
  if (looks_like_address_with_port(target))
    return std::unexpected(fmt::format(
        "Adres Push LAN „{}” zawiera port. Wpisz sam adres, a port ustaw w ustawieniach (LAN "
        "Push → Port).",
        target));
  // The sizes differ when brackets were removed; bracketed text that is no address, such as
  // "[nas]", is not tried as a name.
  if (bare.size() != target.size() || !valid_host_name(target))
    return std::unexpected(fmt::format(
        "Nieprawidłowy adres Push LAN: „{}”. Wpisz adres IPv4 (np. 10.0.0.50), adres IPv6 albo "
        "nazwę komputera w sieci lokalnej.",
        target));

  const auto found = resolve(target);
  if (!found)
    return std::unexpected(
        fmt::format("Nie można znaleźć komputera {} w sieci: {}.", target, found.error()));
  // Every address of the name must be local: which one a receiver would get is the
  // resolver's choice. IPv4 goes first, as most receivers listen on it alone.
  std::optional<Destination> v4, v6;
  // The loop goes on after a usable address is found, because a public one later in the list still
  // refuses the whole name.
  for (const auto& text : *found) {
    const auto a = parse_address(text);
    if (!a) continue;
    const Verdict v = verdict_of(*a);
    if (v == Verdict::not_lan)
      return std::unexpected(fmt::format(
          "Nazwa {} wskazuje adres {}, który nie należy do sieci lokalnej. Push LAN wysyła obraz "
          "tylko w sieci lokalnej.",
          target, text));
    if (v != Verdict::ok) continue;  // an address no datagram can be sent to
    auto& slot = a->v6 ? v6 : v4;
    if (!slot) slot = Destination{format_text(*a, text), scope_of(*a) == Scope::multicast};
  }
  if (v4) return *v4;
  if (v6) return *v6;
  return std::unexpected(fmt::format(
      "Nazwa {} nie wskazuje żadnego adresu, do którego Push LAN może wysyłać obraz.", target));
}

std::string push_url(const Destination& d, uint32_t port) {
  return fmt::format("udp://{}:{}?pkt_size=1316{}", d.host, port, d.multicast ? "&ttl=1" : "");
}

std::expected<std::vector<std::string>, std::string> push_urls(const RecordConfig& cfg,
                                                               std::size_t files,
                                                               const Resolver& resolve) {
  // An empty list is a success, and with the switch off a bad port or target stops nothing.
  if (!cfg.lanPush) return std::vector<std::string>{};
  // MPEG-TS has no mapping for VP9, and WebM recordings are always VP9.
  if (cfg.format == "webm")
    return std::unexpected(
        "Push LAN nie może wysyłać nagrania WebM: WebM zawsze zawiera obraz VP9, a strumień "
        "MPEG-TS nie przenosi VP9. Wybierz kontener MP4 lub MKV z kodekiem H.264, H.265 lub "
        "MPEG-4 albo wyłącz Push LAN.");
  if (cfg.codec == "vp9")
    return std::unexpected(
        "Push LAN nie może wysyłać obrazu VP9: strumień MPEG-TS nie przenosi tego kodeka. "
        "Wybierz kodek H.264, H.265 lub MPEG-4 albo wyłącz Push LAN.");
  if (cfg.lanPort < kMinPort || cfg.lanPort > kMaxPort)
    return std::unexpected(
        fmt::format("Port Push LAN musi być liczbą od {} do {} (w ustawieniach jest {}).", kMinPort,
                    kMaxPort, cfg.lanPort));
  // Zero files count as one, so count - 1 below cannot wrap round.
  const std::size_t count = std::max<std::size_t>(files, 1);
  // The last port used is what must fit: from 65534 two files end at 65535 and pass, three would
  // need 65536.
  if (cfg.lanPort + (count - 1) > kMaxPort)
    return std::unexpected(fmt::format(
        "Push LAN z osobnym plikiem dla każdego monitora wysyła monitory na porty {}–{}, a port "
        "nie może przekraczać {}. Ustaw niższy port w ustawieniach.",
        cfg.lanPort, cfg.lanPort + (count - 1), kMaxPort));
  // Resolved once for all outputs, so every monitor goes to the same host, and last, after the
  // checks that need no lookup.
  auto dest = check_target(cfg.lanTarget, resolve);
  if (!dest) return std::unexpected(dest.error());
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < count; ++i)
    urls.push_back(push_url(*dest, cfg.lanPort + static_cast<uint32_t>(i)));
  return urls;
}

std::optional<std::string> push_failure_in_log(std::string_view log) {
  // tee: "Slave muxer #1 failed: Network is unreachable, continuing with 1/2 slaves."
  constexpr std::string_view kHead = "Slave muxer #";
  for (auto at = log.find(kHead); at != std::string_view::npos; at = log.find(kHead, at + 1)) {
    const auto line_end = log.find_first_of("\r\n", at);
    // Searching inside one line keeps a match from joining the start of one message to the end of
    // another. A last line without a line break runs to the end of the log.
    const auto line = log.substr(at, line_end == std::string_view::npos ? log.npos : line_end - at);
    const auto cont = line.find(", continuing with ");
    const auto colon = line.find("failed: ");
    // The reason is what stands between the two markers, so both must be there in this order;
    // otherwise the search moves to the next head.
    if (cont == std::string_view::npos || colon == std::string_view::npos || colon > cont) continue;
    const auto reason_at = colon + std::string_view("failed: ").size();
    return std::string(line.substr(reason_at, cont - reason_at));
  }
  return std::nullopt;
}

std::string push_failure_reason(std::string_view ffmpeg_reason) {
  struct Known {
    std::string_view posix, winsock, words;
  };
  static constexpr Known kKnown[] = {
      {"Network is unreachable", "Error number -10051 occurred", "sieć odbiorcy jest nieosiągalna"},
      {"No route to host", "Error number -10065 occurred", "komputer odbiorcy jest nieosiągalny"},
      {"Permission denied", "Error number -10013 occurred",
       "system nie pozwala wysyłać na ten adres"},
      {"Connection refused", "Error number -10061 occurred", "odbiorca odmówił połączenia"},
  };
  // The whole reason must match; with any extra text around it, it is returned unchanged.
  for (const auto& k : kKnown)
    if (ffmpeg_reason == k.posix || ffmpeg_reason == k.winsock) return std::string(k.words);
  return std::string(ffmpeg_reason);
}

}  // namespace ekr::lan
