/*
 * Table-driven tests for the server's input validators and secret helpers. Each test lists inputs
 * with the expected verdict, runs the validator on each, and streams the input into the failure
 * message so a failing row can be identified. The key checks and the secrets test first require
 * InitSodium to succeed. RegisterRequest cases start from one valid request and apply a single
 * change, so each expected error text isolates one rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/secrets.h"
#include "server/validate.h"

namespace quenby::server {
namespace {

constexpr const char* kKey = "89MQg2+j7BIkMpyuO9V9elWIhRbQoddEn9SlfSDbaSk=";

TEST(Validate, WireGuardKeys) {
  // ASSERT stops the test if sodium setup fails, so no key row is judged without it.
  ASSERT_TRUE(InitSodium());
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {kKey, true},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
      {"", false},
      {"89MQg2+j7BIkMpyuO9V9elWIhRbQoddEn9SlfSDbaSk", false},    // no padding
      {"89MQg2-j7BIkMpyuO9V9elWIhRbQoddEn9SlfSDbaSk=", false},   // URL alphabet
      {"89MQg2+j7BIkMpyuO9V9elWIhRbQoddEn9SlfSDbaSl=", false},   // stray low bits
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false},   // 31 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},  // 34 bytes
      {" 89MQg2+j7BIkMpyuO9V9elWIhRbQoddEn9SlfSDbaSk=", false},
  };
  // A valid key is exactly 44 characters of standard base64 with one '=' that decodes to 32 bytes.
  // The rows show that surrounding spaces are not trimmed, that the URL alphabet is refused, and
  // that a final character carrying stray bits is refused.
  for (const auto& c : cases) EXPECT_EQ(IsWireGuardKey(c.key), c.ok) << c.key;
}

TEST(Validate, Endpoints) {
  struct Case {
    std::string endpoint;
    bool ok;
  } cases[] = {
      {"1.2.3.4:51820", true},
      {"[2001:db8::1]:51820", true},
      {"[::1]:1", true},
      {"vpn.example.com:65535", true},
      {"host-1:80", true},
      {"1.2.3.4", false},
      {"1.2.3.4:0", false},
      {"1.2.3.4:65536", false},
      {"1.2.3.4:051820", false},
      {"1.2.3.4:+80", false},
      {"2001:db8::1:51820", false},
      {"[2001:db8::1%eth0]:51820", false},
      {"[1.2.3.4]:80", false},
      {":51820", false},
      {"1.2.3.400:80", false},
      {"-bad.example:80", false},
      {"a b:80", false},
      {"x:80\nprivate_key=00", false},
  };
  // Accepted forms are host:port with a port from 1 to 65535, written with no sign or leading
  // zero. IPv6 must be bracketed and carry no zone, and brackets may hold only IPv6. A dotted
  // all-digit host must be a valid IPv4 address, labels may not start with '-', and the last row
  // shows that a newline cannot smuggle in a second config line.
  for (const auto& c : cases) EXPECT_EQ(IsEndpoint(c.endpoint), c.ok) << c.endpoint;
}

TEST(Validate, PrintableText) {
  struct Case {
    std::string text;
    bool ok;
    size_t chars;
  } cases[] = {
      {"alice", true, 5},
      {"张三的电脑", true, 5},
      {"a b", true, 3},
      {"emoji 🙂", true, 7},
      {"tab\there", false, 0},
      {"new\nline", false, 0},
      {"del\x7f", false, 0},
      {"c1 \xc2\x85", false, 0},
      {"bidi \xe2\x80\xae", false, 0},
      {"overlong \xc0\xaf", false, 0},
      {"surrogate \xed\xa0\x80", false, 0},
      {"cut \xe5\xbc", false, 0},
      {"\xff", false, 0},
  };
  // Besides the control characters (tab, newline, DEL, C1) and the bidi row, malformed UTF-8 is
  // rejected: overlong, surrogate, truncated and a lone 0xff byte.
  for (const auto& c : cases) {
    size_t chars = 0;
    // chars is checked only for accepted rows. It counts code points, so the 15-byte Chinese name
    // gives 5 and the emoji counts once, giving 7.
    EXPECT_EQ(IsPrintableText(c.text, &chars), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(chars, c.chars) << c.text;
    }
  }
}

TEST(Validate, AccountNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},
      {"张三", true},
      {std::string(64, 'x'), true},
      {[] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "张";
         return s;
       }(),
       true},  // 64 characters, 192 bytes
      {"", false},
      {std::string(65, 'x'), false},
      {" alice", false},
      {"alice\u3000", false},
      {"al\nice", false},
  };
  // The limit is 64 characters, not bytes, as the 192-byte row shows. An empty name, 65
  // characters, a leading or trailing space (including a non-ASCII one) and control characters all
  // fail.
  for (const auto& c : cases) EXPECT_EQ(CheckAccountName(c.name).has_value(), c.ok) << c.name;
}

TEST(Validate, RegisterRequests) {
  ASSERT_TRUE(InitSodium());
  // base() yields a request that passes, so an error in any case below names exactly the one rule
  // its change breaks.
  auto base = [] {
    RegisterRequest r;
    r.Name = "pc";
    r.PublicKey = kKey;
    return r;
  };
  struct Case {
    std::string what;
    std::function<void(RegisterRequest&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain", [](RegisterRequest&) {}, ""},
      {"full lists",
       [](RegisterRequest& r) {
         r.Endpoints.assign(16, "1.2.3.4:5");
         // 16 endpoints and 16 distinct routes are the largest lists accepted; the 17-entry cases
         // below are refused.
         for (int i = 0; i < 16; ++i) r.AdvertisedRoutes.push_back(Format("10.%d.0.0/16", i));
       },
       ""},
      {"name of 64 bytes", [](RegisterRequest& r) { r.Name = std::string(64, 'n'); }, ""},
      {"blank name", [](RegisterRequest& r) { r.Name = "  "; }, "device name is required"},
      {"long name", [](RegisterRequest& r) { r.Name = std::string(65, 'n'); },
       "device name is longer than 64 bytes"},
      {"name with newline", [](RegisterRequest& r) { r.Name = "pc\n# injected"; },
       "device name has control or invisible characters"},
      {"bad key", [](RegisterRequest& r) { r.PublicKey = "abc"; },
       "public key is not 32 bytes of base64"},
      {"17 endpoints", [](RegisterRequest& r) { r.Endpoints.assign(17, "1.2.3.4:5"); },
       "more than 16 endpoints"},
      {"bad endpoint", [](RegisterRequest& r) { r.Endpoints = {"1.2.3.4:5", "nope"}; },
       "endpoint \"nope\" is not host:port"},
      {"17 routes", [](RegisterRequest& r) { r.AdvertisedRoutes.assign(17, "10.0.0.0/8"); },
       "more than 16 routes"},
      {"route without prefix", [](RegisterRequest& r) { r.AdvertisedRoutes = {"10.0.0.0"}; },
       "route \"10.0.0.0\" is not an IPv4 CIDR"},
      {"IPv6 route", [](RegisterRequest& r) { r.AdvertisedRoutes = {"fd00::/64"}; },
       "route \"fd00::/64\" is not an IPv4 CIDR"},
      {"prefix 33", [](RegisterRequest& r) { r.AdvertisedRoutes = {"10.0.0.0/33"}; },
       "route \"10.0.0.0/33\" is not an IPv4 CIDR"},
      {"host bits", [](RegisterRequest& r) { r.AdvertisedRoutes = {"10.0.0.5/24"}; },
       "route \"10.0.0.5/24\" has address bits set beyond its prefix length"},
      {"default route", [](RegisterRequest& r) { r.AdvertisedRoutes = {"0.0.0.0/0"}; },
       "route \"0.0.0.0/0\" covers every address: offer an exit node instead"},
      {"mesh host", [](RegisterRequest& r) { r.AdvertisedRoutes = {"100.64.0.7/32"}; },
       "route \"100.64.0.7/32\" overlaps the mesh range 100.64.0.0/24"},
      {"mesh supernet", [](RegisterRequest& r) { r.AdvertisedRoutes = {"100.64.0.0/10"}; },
       "route \"100.64.0.0/10\" overlaps the mesh range 100.64.0.0/24"},
  };
  for (const auto& c : cases) {
    RegisterRequest r = base();
    c.change(r);
    // Device names are limited to 64 bytes here, unlike account names, and a name of only spaces
    // counts as missing. Routes must be canonical IPv4 CIDRs that are not the default route and
    // that neither lie inside nor contain the mesh range.
    auto got = CheckRegisterRequest(r);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().text();
    } else {
      // ASSERT_FALSE ends the whole test at the first case wrongly accepted, so error() is only
      // read from a failed result.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what;
    }
  }
}

TEST(Secrets, RandomHexAndHashes) {
  ASSERT_TRUE(InitSodium());
  auto random = SystemRandom();
  // 32 random bytes become 64 lowercase hex digits, and two draws from the same source must
  // differ.
  std::string a = RandomHex(random, 32), b = RandomHex(random, 32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Pins the hex digest of a fixed input, so any change to the hash or its encoding fails here.
  EXPECT_EQ(SecretHash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quenby::server
