/*
 * Tests the text the tunnel writes to a WireGuard UAPI socket: base64 keys turned into hex, rx/tx
 * totals summed from a UAPI dump, endpoints normalized or resolved, and the whole configuration
 * built from an InterfaceConfig. FakeResolver answers names from a fixed table and records every
 * query, so a test decides which names resolve and can prove that literals and malformed text
 * never reach the resolver. The NetAddr cases fix CIDR parsing, host-bit masking and the canonical
 * IPv6 text that endpoint output relies on. None of these tests opens a socket or needs root.
 */
#include "tunnel/uapi.h"

#include <gtest/gtest.h>

#include <random>

#include "tunnel/netaddr.h"
#include "peers.h"

namespace quenby {
namespace {

// Each kKeyN pairs with the kHexN below it, as KeyToHex asserts; kKey31 is base64 that the test
// expects to decode to 31 bytes, one short of a key.
constexpr const char* kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr const char* kHex1 = "0101010101010101010101010101010101010101010101010101010101010101";
constexpr const char* kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
constexpr const char* kHex2 = "0202020202020202020202020202020202020202020202020202020202020202";
constexpr const char* kKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
constexpr const char* kHex3 = "0303030303030303030303030303030303030303030303030303030303030303";
constexpr const char* kKey31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

using testing::MakePeer;

// Resolves names from a fixed table and records what it was asked.
struct FakeResolver {
  // Keyed by the exact host:port text the resolver receives; a key that is absent makes the lookup
  // fail.
  std::map<std::string, std::string> answers;
  // Every query in call order, duplicates kept, so a test can check which inputs were sent to the
  // resolver.
  std::vector<std::string> asked;
  // The callable captures this, so the FakeResolver must outlive every use of it; each call
  // records its query before looking it up, so failed lookups are recorded too.
  tunnel::UDPResolver fn() {
    return [this](std::string_view hp) -> Result<std::string> {
      asked.emplace_back(hp);
      auto it = answers.find(std::string(hp));
      if (it == answers.end()) return Fail("lookup failed");
      return it->second;
    };
  }
};

TEST(KeyToHex, DecodesAndChecksLength) {
  EXPECT_EQ(keyToHex(kKey1).value(), kHex1);
  // Surrounding spaces and a trailing newline are accepted.
  EXPECT_EQ(keyToHex(std::string("  ") + kKey2 + "\n").value(), kHex2);
  // Distinct byte values check that hex comes out lowercase and in the decoded byte order.
  EXPECT_EQ(keyToHex("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=").value(),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  // Well-formed base64 of the wrong length reports the decoded byte count instead of a generic
  // error.
  auto short31 = keyToHex(kKey31);
  ASSERT_FALSE(short31);
  EXPECT_EQ(short31.error().text(), "key must be 32 bytes, got 31");

  // Bad characters, kKey1 without its padding, an empty string and padding alone must all fail
  // with some message; only the empty case's exact wording is pinned below.
  for (const char* bad : {"not base64!", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE", "", "===="}) {
    auto r = keyToHex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().text().empty());
  }
  EXPECT_EQ(keyToHex("").error().text(), "key must be 32 bytes, got 0");
}

// Only rx_bytes and tx_bytes lines count, summed over all peers; values that are not decimal, are
// negative, overflow 64 bits or have a leading space are skipped, and a key repeated within one
// peer adds twice. For tx: 7 + 3 = 10, since -1 and 18446744073709551616 are rejected.
TEST(SumTraffic, AddsEveryPeerAndIgnoresJunk) {
  std::string text =
      "private_key=00\nlisten_port=51820\n"
      "public_key=01\nrx_bytes=100\ntx_bytes=7\n"
      "public_key=02\nrx_bytes=18446744073709551615\ntx_bytes=3\n"
      "public_key=03\nrx_bytes=abc\ntx_bytes=-1\nrx_bytes=5\ntx_bytes=18446744073709551616\n"
      " rx_bytes=9\nerrno=0\n\n";
  Traffic t = sumTraffic(text);
  // 18446744073709551615 + 105 wraps modulo 2^64 to 104, and the expectation computes that same
  // wrapped sum in unsigned long long.
  EXPECT_EQ(t.rx, 100u + 18446744073709551615ull + 5u);  // wraps like any counter sum
  EXPECT_EQ(t.tx, 10u);
  // Empty input and a key with an empty value both leave the totals at zero.
  EXPECT_EQ(sumTraffic("").rx, 0u);
  EXPECT_EQ(sumTraffic("rx_bytes=").tx, 0u);
}

// Numeric endpoints come back in canonical form: IPv6 lowercased with zero runs compressed,
// IPv4-mapped IPv6 turned into dotted IPv4, zone suffixes kept. Names go to the resolver; a
// missing, empty, named, negative or out-of-range port, unbalanced or doubled brackets, or a
// failed lookup yield empty text.
TEST(EndpointForUAPI, NumericFormsAndNames) {
  FakeResolver dns;
  dns.answers["nas.example:51820"] = "198.51.100.7:51820";
  dns.answers["v6.example:4"] = "[2001:db8::7]:4";
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"203.0.113.5:51820", "203.0.113.5:51820"},
      {"[2001:db8:0:0::1]:51820", "[2001:db8::1]:51820"},
      {"[2001:DB8::1]:7", "[2001:db8::1]:7"},
      {"[::ffff:192.0.2.1]:9", "192.0.2.1:9"},
      {"[fe80::1%eth0]:9", "[fe80::1%eth0]:9"},
      {"nas.example:51820", "198.51.100.7:51820"},
      {"v6.example:4", "[2001:db8::7]:4"},
      {"unknown.example:51820", ""},
      {"2001:db8::1", ""},  // a bare IPv6 address has no port
      {"203.0.113.5", ""},
      {"203.0.113.5:", ""},
      {"203.0.113.5:http", ""},
      {"203.0.113.5:65536", ""},
      {"203.0.113.5:-1", ""},
      {"[2001:db8::1]", ""},
      {"[2001:db8::1", ""},
      {"2001:db8::1]:5", ""},
      {"a:b:c", ""},
      {"[[::1]]:5", ""},
      {":5", ""},  // empty host is a name, and it does not resolve here
  };
  // Each case gets a new callable, but all of them share dns.asked, so the check below sees every
  // lookup in table order.
  for (const auto& c : cases) {
    EXPECT_EQ(endpointForUAPI(c.in, dns.fn()), c.want) << c.in;
  }
  // Literals and malformed texts never reach the resolver.
  EXPECT_EQ(dns.asked, (std::vector<std::string>{"nas.example:51820", "v6.example:4",
                                                 "unknown.example:51820", ":5"}));
}

TEST(EndpointForUAPI, SystemResolverKnowsLocalhost) {
  EXPECT_EQ(endpointForUAPI("localhost:51820"), "127.0.0.1:51820");
}

// Feeds 20000 random strings of 0 to 47 characters; with a resolver that always fails, any
// non-empty result must split into host and port with a host that parses as an IP.
TEST(EndpointForUAPI, ArbitraryTextNeverCrashes) {
  // A fixed seed makes every run try the same strings, so a failure can be reproduced.
  std::mt19937 rng(7);
  // Brackets, percent, slash, space and a non-ASCII byte reach the parser's edge cases; ':' is
  // listed twice, which doubles its odds.
  const std::string alphabet = "0123456789abcdef:[]%.:/ x\xff";
  auto resolver = [](std::string_view) -> Result<std::string> { return Fail("no"); };
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 48, ' ');
    for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
    std::string out = endpointForUAPI(s, resolver);
    if (!out.empty()) {
      auto hp = tunnel::SplitHostPort(out);
      ASSERT_TRUE(hp) << s;
      EXPECT_TRUE(tunnel::ParseIP(hp->host)) << s;
    }
  }
}

// Only key and address are set; ListenPort keeps its default, which NoPeers shows in the output as
// 51820.
InterfaceConfig BaseConfig() {
  InterfaceConfig cfg;
  cfg.PrivateKey = kKey1;
  cfg.Address = "100.64.0.2/32";
  return cfg;
}

// With no peers the text holds only the hex private key, the port and replace_peers=true, each
// line ending in a newline.
TEST(BuildUAPI, NoPeers) {
  InterfaceConfig cfg = BaseConfig();
  EXPECT_EQ(buildUAPI(cfg).value(), std::string("private_key=") + kHex1 +
                                        "\nlisten_port=51820\nreplace_peers=true\n");
  cfg.ListenPort = 41641;
  EXPECT_EQ(buildUAPI(cfg).value(), std::string("private_key=") + kHex1 +
                                        "\nlisten_port=41641\nreplace_peers=true\n");
}

TEST(BuildUAPI, ExitPeerWithSubnetsAndEndpoints) {
  FakeResolver dns;
  dns.answers["nas.example:51820"] = "198.51.100.7:51820";
  InterfaceConfig cfg = BaseConfig();
  // A negative port falls back to 51820 in the expected text.
  cfg.ListenPort = -1;
  cfg.ExitPeer = "d-exit";
  cfg.PeerCIDRs["d-exit"] = {"192.168.5.0/24", "  ", "10.9.0.0/16"};
  // CIDRs listed for an ID with no matching peer produce no output.
  cfg.PeerCIDRs["d-other"] = {"172.16.0.0/12"};
  // d-exit keeps only its first endpoint, trimmed; d-noport keeps its allowed IP but gets no
  // endpoint line; d-nokey, d-noip and d-badip are left out without an error, because a blank key
  // or an empty or malformed virtual IP drops the peer.
  cfg.Peers = {
      MakePeer("d-exit", "exit", kKey2, "100.64.0.3", {" 203.0.113.5:51820 ", "10.0.0.1:1"}),
      MakePeer("d-v6", "v6", kKey3, "100.64.0.4", {"[2001:db8::1]:51820"}),
      MakePeer("d-name", "named", kKey2, "100.64.0.5", {"nas.example:51820"}),
      MakePeer("d-noport", "noport", kKey3, "100.64.0.6", {"2001:db8::1"}),
      MakePeer("d-nokey", "nokey", "   ", "100.64.0.7", {"203.0.113.9:1"}),
      MakePeer("d-noip", "noip", kKey3, "", {"203.0.113.9:1"}),
      MakePeer("d-badip", "badip", kKey3, "100.64.0", {"203.0.113.9:1"}),
      MakePeer("d-spaced", "spaced", kKey3, " 100.64.0.8 "),
  };
  // A trimmed CIDR is kept, while an address without a prefix length and free text are dropped
  // without failing the build.
  cfg.PeerCIDRs["d-spaced"] = {" 10.8.0.0/16 ", "10.8.0.0", "not a cidr"};
  // Peers appear in cfg.Peers order, each opening with public_key and replace_allowed_ips=true and
  // closing with persistent_keepalive_interval=25.
  std::string want = std::string("private_key=") + kHex1 + "\n" +
                     "listen_port=51820\n"
                     "replace_peers=true\n"
                     "public_key=" + kHex2 + "\n"
                     "replace_allowed_ips=true\n"
                     "allowed_ip=100.64.0.3/32\n"
                     "allowed_ip=192.168.5.0/24\n"
                     "allowed_ip=10.9.0.0/16\n"
                     "allowed_ip=0.0.0.0/0\n"
                     "endpoint=203.0.113.5:51820\n"
                     "persistent_keepalive_interval=25\n"
                     "public_key=" + kHex3 + "\n"
                     "replace_allowed_ips=true\n"
                     "allowed_ip=100.64.0.4/32\n"
                     "endpoint=[2001:db8::1]:51820\n"
                     "persistent_keepalive_interval=25\n"
                     "public_key=" + kHex2 + "\n"
                     "replace_allowed_ips=true\n"
                     "allowed_ip=100.64.0.5/32\n"
                     "endpoint=198.51.100.7:51820\n"
                     "persistent_keepalive_interval=25\n"
                     "public_key=" + kHex3 + "\n"
                     "replace_allowed_ips=true\n"
                     "allowed_ip=100.64.0.6/32\n"
                     "persistent_keepalive_interval=25\n"
                     "public_key=" + kHex3 + "\n"
                     "replace_allowed_ips=true\n"
                     "allowed_ip=100.64.0.8/32\n"
                     "allowed_ip=10.8.0.0/16\n"
                     "persistent_keepalive_interval=25\n";
  EXPECT_EQ(buildUAPI(cfg, dns.fn()).value(), want);
}

// An empty peer ID must not match the empty ExitPeer, so no peer gets the default route.
TEST(BuildUAPI, PeerWithoutIDIsNoExitPeerWhenNoneIsChosen) {
  InterfaceConfig cfg = BaseConfig();
  cfg.Peers = {MakePeer("", "anon", kKey2, "100.64.0.3")};
  std::string text = buildUAPI(cfg).value();
  EXPECT_EQ(text.find("0.0.0.0/0"), std::string::npos) << text;
}

// Key errors are prefixed with where the key came from, and a peer is named by its Name, not its
// ID.
TEST(BuildUAPI, KeyErrorsNameTheirSource) {
  InterfaceConfig cfg = BaseConfig();
  cfg.PrivateKey = kKey31;
  auto r = buildUAPI(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "private key: key must be 32 bytes, got 31");

  cfg = BaseConfig();
  // The reported peer is the one with the 31-byte key, not d-3 with its invalid text, and the
  // non-ASCII name is carried into the message unchanged.
  cfg.Peers = {MakePeer("d-1", "good", kKey2, "100.64.0.3"),
               MakePeer("d-2", "短键", kKey31, "100.64.0.4"),
               MakePeer("d-3", "worse", "!!!", "100.64.0.5")};
  r = buildUAPI(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "peer 短键 public key: key must be 32 bytes, got 31");
  // HasText finds the inner key message inside the prefixed error.
  EXPECT_TRUE(r.error().HasText("key must be 32 bytes, got 31"));
}

TEST(NetAddr, ParseCIDRAndMask) {
  struct Case {
    const char* in;
    const char* network;  // empty: invalid
  } cases[] = {
      {"10.1.2.3/24", "10.1.2.0/24"},
      {"0.0.0.0/1", "0.0.0.0/1"},
      {"128.0.0.0/1", "128.0.0.0/1"},
      {"100.64.0.7/32", "100.64.0.7/32"},
      {"255.255.255.255/0", "0.0.0.0/0"},
      {"10.1.2.3/33", ""},
      {"10.1.2.3", ""},
      {"10.1.2.3/", ""},
      {"10.1.2.3/-1", ""},
      {"010.1.2.3/8", ""},
      {"2001:db8::1/48", "2001:db8::/48"},
      {"2001:db8::1/129", ""},
      {"fe80::1%eth0/64", ""},
      {" 10.0.0.0/8", ""},
  };
  for (const auto& c : cases) {
    auto r = tunnel::ParseCIDR(c.in);
    // An empty network marks a case that must fail, with the input echoed in the message.
    if (*c.network == '\0') {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), std::string("invalid CIDR address: ") + c.in);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->Masked().String(), c.network);
    }
  }
}

// Output is lowercase without leading zeros; the longest run of two or more zero groups becomes
// ::, the first run wins a tie, and a lone zero group stays as 0.
TEST(NetAddr, CanonicalIPv6) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
  };
  for (const auto& c : cases) {
    auto ip = tunnel::ParseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.want);
  }
}

}  // namespace
}  // namespace quenby
