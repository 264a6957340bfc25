/*
 * Checks where a live stream may be sent and which URLs come of it. A typed target is read as an
 * address or looked up by name, the scope of the address decides whether it is accepted, and
 * push_urls() adds the rules for codec, container and ports. A map takes the place of the name
 * lookup, so the results do not depend on the machine's resolver. Refusals are compared by a piece
 * of their text, which makes that wording part of what is tested. The last test reads FFmpeg's log
 * for a stream that dropped out.
 */
#include "recording/lan_push.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <map>
#include <string>
#include <vector>

namespace ekr::lan {
namespace {

// Names as a resolver would answer them; every other name is unknown.
const std::map<std::string, std::vector<std::string>> kNames{
    {"projektor", {"192.168.1.40"}},
    {"projektor.lan", {"fe80::1%eth0", "10.1.2.3"}},  // IPv4 is taken before IPv6
    {"tylko-v6", {"fd00::5"}},
    {"example.com", {"93.184.216.34"}},
    {"mieszany", {"10.0.0.7", "8.8.8.8"}},  // one address outside is enough to refuse
    {"pusty", {"0.0.0.0"}},
};

// A name outside the map gives an error in the resolver's own words; the row for "nieznany"
// expects them after the refusal's text, so the user sees why the lookup failed.
std::expected<std::vector<std::string>, std::string> fake_resolve(const std::string& name) {
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  return std::unexpected(std::string("Name or service not known"));
}

TEST(LanPush, TargetRules) {
  // Several rows sit at the edges of a range: 172.16 to 172.31 is private, so 172.32 is already
  // refused. An IPv4 address written inside an IPv6 one is judged by the IPv4 part. A typed fe80
  // address needs an interface name, because that prefix exists on every link and does not say
  // which one to use.
  struct Case {
    const char* typed;
    // IPv6 addresses stand in brackets, which keeps their colons apart from the port that follows
    // in the URL. A name is replaced by the address it led to, so the stream goes to the address
    // that was checked.
    const char* host;  // what the URL is given, "" when refused
    bool multicast;
    const char* refusal;  // a piece of the refusal text
  } cases[] = {
      {"10.0.0.50", "10.0.0.50", false, ""},
      {"  192.168.0.2 ", "192.168.0.2", false, ""},
      {"172.16.0.1", "172.16.0.1", false, ""},
      {"172.31.255.255", "172.31.255.255", false, ""},
      {"127.0.0.1", "127.0.0.1", false, ""},
      {"169.254.10.20", "169.254.10.20", false, ""},
      {"239.255.0.1", "239.255.0.1", true, ""},
      {"::1", "[::1]", false, ""},
      {"[::1]", "[::1]", false, ""},
      {"fd12:3456::1", "[fd12:3456::1]", false, ""},
      {"fe80::1%eth0", "[fe80::1%eth0]", false, ""},
      {"ff02::1", "[ff02::1]", true, ""},
      {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]", false, ""},
      {"projektor", "192.168.1.40", false, ""},
      {"projektor.lan", "10.1.2.3", false, ""},
      {"tylko-v6", "[fd00::5]", false, ""},
      // Public addresses and names that lead to them.
      {"8.8.8.8", "", false, "Adres 8.8.8.8 nie należy do sieci lokalnej"},
      {"172.32.0.1", "", false, "nie należy do sieci lokalnej"},
      {"100.64.0.1", "", false, "nie należy do sieci lokalnej"},
      {"2001:db8::1", "", false, "Adres 2001:db8::1 nie należy do sieci lokalnej"},
      {"::ffff:8.8.8.8", "", false, "nie należy do sieci lokalnej"},
      {"example.com", "", false, "Nazwa example.com wskazuje adres 93.184.216.34"},
      {"mieszany", "", false, "wskazuje adres 8.8.8.8"},
      // Nothing to send to, or not one computer.
      {"", "", false, "nie podano adresu odbiorcy"},
      {"   ", "", false, "nie podano adresu odbiorcy"},
      {"0.0.0.0", "", false, "nie może być odbiorcą"},
      {"255.255.255.255", "", false, "nie może być odbiorcą"},
      {"::", "", false, "nie może być odbiorcą"},
      {"pusty", "", false, "nie wskazuje żadnego adresu"},
      {"fe80::1", "", false, "wymaga nazwy interfejsu sieciowego, np. fe80::1%eth0"},
      // Malformed.
      {"10.0.0", "", false, "Nieprawidłowy adres Push LAN: „10.0.0”"},
      {"10.0.0.256", "", false, "Nieprawidłowy adres"},
      {"010.0.0.1", "", false, "Nieprawidłowy adres"},  // octal to some readers: 8.0.0.1
      {"1.2.3.4.5", "", false, "Nieprawidłowy adres"},
      {"fe80::1::2", "", false, "Nieprawidłowy adres"},
      {"fe80::1%", "", false, "Nieprawidłowy adres"},
      {"1:2:3:4:5:6:7:8:9", "", false, "Nieprawidłowy adres"},
      {"http://127.0.0.5/", "", false, "Nieprawidłowy adres"},
      {"rm -rf /", "", false, "Nieprawidłowy adres"},
      {"[projektor]", "", false, "Nieprawidłowy adres"},
      {"-projektor", "", false, "Nieprawidłowy adres"},
      {"10.0.0.50:9800", "", false, "zawiera port. Wpisz sam adres"},
      {"[::1]:9800", "", false, "zawiera port"},
      {"nieznany", "", false, "Nie można znaleźć komputera nieznany w sieci: Name or service"},
  };
  for (const auto& c : cases) {
    const auto d = check_target(c.typed, fake_resolve);
    if (*c.host) {
      ASSERT_TRUE(d) << c.typed << ": " << d.error();
      EXPECT_EQ(d->host, c.host) << c.typed;
      EXPECT_EQ(d->multicast, c.multicast) << c.typed;
    } else {
      ASSERT_FALSE(d) << c.typed << " -> " << d->host;
      EXPECT_NE(d.error().find(c.refusal), std::string::npos) << c.typed << ": " << d.error();
    }
  }
}

TEST(LanPush, AddressScopes) {
  struct Case {
    const char* text;
    // The rows pair addresses just inside a range with ones just outside: febf is the last
    // link-local prefix and fec0 no longer counts, 224 is multicast and 240 is not. For IPv4 the
    // whole 127 block is loopback, while for IPv6 the neighbour ::2 is already public.
    Scope scope;
  } cases[] = {
      {"10.255.255.255", Scope::private_net},
      {"11.0.0.1", Scope::public_net},
      {"192.169.0.1", Scope::public_net},
      {"169.254.0.1", Scope::link_local},
      {"224.0.0.1", Scope::multicast},
      {"240.0.0.1", Scope::public_net},
      {"127.255.0.1", Scope::loopback},
      {"fc00::1", Scope::private_net},
      {"fe80::abcd", Scope::link_local},
      {"febf::1", Scope::link_local},
      {"fec0::1", Scope::public_net},
      {"ff0e::1", Scope::multicast},
      {"::2", Scope::public_net},
      {"::ffff:127.0.0.1", Scope::loopback},
  };
  for (const auto& c : cases) {
    const auto a = parse_address(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(scope_of(*a), c.scope) << c.text;
  }
  // The long form and the short one are the same address.
  EXPECT_EQ(parse_address("fe80:0:0:0:0:0:0:1")->bytes, parse_address("fe80::1")->bytes);
  // The last four bytes may be written with dots or as two hexadecimal groups: a00 is the bytes 10
  // and 0, and 1 is the bytes 0 and 1.
  EXPECT_EQ(parse_address("::ffff:10.0.0.1")->bytes, parse_address("::ffff:a00:1")->bytes);
}

// With a local target this passes the checks, so a row that changes one field is judged by that
// field alone. lanPort is left as RecordConfig makes it, and the expected URLs show it as 9800.
RecordConfig pushing(const char* target) {
  RecordConfig c;
  c.source = "screen";
  c.monitor = "all";
  c.format = "mp4";
  c.codec = "h264";
  c.lanPush = true;
  c.lanTarget = target;
  return c;
}

TEST(LanPush, StartChecksCodecPortAndFiles) {
  struct Case {
    const char* name;
    RecordConfig cfg;
    // Each file gets a port of its own, counted up from lanPort, so the last is lanPort + files -
    // 1. From 65534, three files would need 65536, so the start is refused although the first two
    // ports exist.
    std::size_t files;
    // The packet size in these is seven MPEG-TS packets of 188 bytes: 7 x 188 = 1316.
    std::vector<std::string> urls;
    const char* refusal;
  };
  auto with = [](RecordConfig c, auto change) {
    change(c);
    return c;
  };
  const Case cases[] = {
      {"off: nothing checked, nothing sent",
       with(pushing("8.8.8.8"), [](RecordConfig& c) { c.lanPush = false; }),
       1,
       {},
       ""},
      // Addresses below are only checked and written into URLs: nothing is sent to them
      // (loopback; multicast has a test of its own below).
      {"one file", pushing("127.0.0.50"), 1, {"udp://127.0.0.50:9800?pkt_size=1316"}, ""},
      {"a file per monitor, a port each",
       pushing("::1"),
       3,
       {"udp://[::1]:9800?pkt_size=1316", "udp://[::1]:9801?pkt_size=1316",
        "udp://[::1]:9802?pkt_size=1316"},
       ""},
      {"H.265 and MPEG-4 travel",
       with(pushing("127.0.0.50"), [](RecordConfig& c) { c.codec = "h265"; }),
       1,
       {"udp://127.0.0.50:9800?pkt_size=1316"},
       ""},
      {"lowest port",
       with(pushing("127.0.0.50"), [](RecordConfig& c) { c.lanPort = 1024; }),
       1,
       {"udp://127.0.0.50:1024?pkt_size=1316"},
       ""},
      {"highest port",
       with(pushing("127.0.0.50"), [](RecordConfig& c) { c.lanPort = 65535; }),
       1,
       {"udp://127.0.0.50:65535?pkt_size=1316"},
       ""},
      {"VP9",
       with(pushing("127.0.0.50"), [](RecordConfig& c) { c.codec = "vp9"; }),
       1,
       {},
       "nie może wysyłać obrazu VP9: strumień MPEG-TS nie przenosi tego kodeka. Wybierz kodek "
       "H.264, H.265 lub MPEG-4"},
      {"WebM is always VP9",
       with(pushing("127.0.0.50"), [](RecordConfig& c) { c.format = "webm"; }),
       1,
       {},
       "Wybierz kontener MP4 lub MKV"},
      {"port below the range",
       with(pushing("127.0.0.50"), [](RecordConfig& c) { c.lanPort = 1023; }),
       1,
       {},
       "Port Push LAN musi być liczbą od 1024 do 65535 (w ustawieniach jest 1023)."},
      {"port above the range",
       with(pushing("127.0.0.50"), [](RecordConfig& c) { c.lanPort = 70000; }),
       1,
       {},
       "(w ustawieniach jest 70000)"},
      {"monitors past the last port",
       with(pushing("127.0.0.50"), [](RecordConfig& c) { c.lanPort = 65534; }),
       3,
       {},
       "na porty 65534–65536"},
      {"empty target", pushing(""), 1, {}, "nie podano adresu odbiorcy"},
  };
  for (const auto& c : cases) {
    const auto urls = push_urls(c.cfg, c.files, fake_resolve);
    if (*c.refusal) {
      ASSERT_FALSE(urls) << c.name;
      EXPECT_NE(urls.error().find(c.refusal), std::string::npos) << c.name << ": " << urls.error();
    } else {
      ASSERT_TRUE(urls) << c.name << ": " << urls.error();
      EXPECT_EQ(*urls, c.urls) << c.name;
    }
  }
}

#ifndef _WIN32
// No loopback address is multicast, so this URL is made in a network namespace of the
// test's own (`unshare -n`): whatever it named could not leave the machine.
TEST(LanPush, MulticastStaysOnTheLink) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // unshare() moves the process that calls it into the new network namespace, so a child does it
  // and the test program keeps its own network. The result comes back as text through the pipe.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // Sent as it is when the system does not permit a new namespace; the comparison at the end
    // then fails and shows this reason.
    std::string said = "unshare failed";
    if (::unshare(CLONE_NEWNET) == 0) {
      const auto urls = push_urls(pushing("239.0.0.9"), 1, fake_resolve);
      said = !urls ? urls.error() : urls->size() == 1 ? urls->front() : "several URLs";
    }
    // The child leaves through _exit() so that it does not run the exit handlers or flush the
    // output buffers it copied from the test program.
    const auto written = ::write(out[1], said.data(), said.size());
    ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  char buf[256];
  // read() returns 0 only when no write end is open any more, which is why the parent closes its
  // own copy first; with it open this loop would wait forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A ttl of 1 keeps routers from passing the packets on; the loopback URLs above carry none.
  EXPECT_EQ(said, "udp://239.0.0.9:9800?pkt_size=1316&ttl=1");  // made in its own netns
}
#endif

TEST(LanPush, FailureOfTheStreamInTheLog) {
  // The file is slave #0 of the tee and the stream is slave #1. Statistics end in "\r" and not
  // "\n", so the message starts in the middle of a line. The reason is what stands between
  // "failed: " and ", continuing".
  EXPECT_EQ(push_failure_in_log("frame=  10\r[tee @ 0x5] Slave muxer #1 failed: Network is "
                                "unreachable, continuing with 1/2 slaves.\nframe=  11\r"),
            "Network is unreachable");
  EXPECT_EQ(push_failure_in_log("Output #0, tee, to '[f=mp4]x|[f=mpegts]udp://127.0.0.5:9800':\n"),
            std::nullopt);
  // The file's own failure ends the recording elsewhere; it is no warning about the stream.
  EXPECT_EQ(push_failure_in_log("[tee @ 0x5] Slave muxer #0 failed, aborting.\n"), std::nullopt);

  // Winsock's errors reach FFmpeg's log only as numbers.
  const struct {
    const char* ffmpeg;
    const char* shown;
  } reasons[] = {{"Network is unreachable", "sieć odbiorcy jest nieosiągalna"},
                 {"Error number -10051 occurred", "sieć odbiorcy jest nieosiągalna"},
                 {"Error number -10065 occurred", "komputer odbiorcy jest nieosiągalny"},
                 {"Input/output error", "Input/output error"}};
  // A reason with no translation, like the last one, is shown in FFmpeg's own words and not
  // dropped.
  for (const auto& r : reasons) EXPECT_EQ(push_failure_reason(r.ffmpeg), r.shown);
}

}  // namespace
}  // namespace ekr::lan
