// Lookup keys, IDNA and the name table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "meshdns/dns.h"
#include "meshdns/names.h"

namespace quenby::meshdns {
namespace {

using Keys = std::vector<std::string>;

struct KeysCase {
  const char* name;
  Keys want;
};

TEST(Keys, Table) {
  const KeysCase cases[] = {
      {"nas", {"nas"}},
      {"NAS.VEMTO", {"nas"}},
      {"NAS.VEMTO.", {"nas.vemto"}},  // the final dot hides the suffix
      {"nas.vemto", {"nas"}},
      {" \tNas.Vemto \n", {"nas"}},
      {"\u3000nas\u00a0", {"nas"}},
      {"nas.", {"nas"}},
      {"nas..", {"nas."}},         // one final dot only
      {"x.vemto.vemto", {"x.vemto"}},  // suffix removed once
      {"a.b", {"a.b"}},
      {"vemto", {"vemto"}},
      {".vemto", {}},
      {"", {}},
      {"   ", {}},
      {".", {}},
      // Non-ASCII: the plain form, then the IDNA ASCII form.
      {"Bücher", {"bücher", "xn--bcher-kva"}},
      {"ÄBC", {"äbc", "xn--bc-uia"}},
      {"中文名", {"中文名", "xn--fiq06lq5q"}},
      {"nas-客厅.vemto", {"nas-客厅", "xn--nas--j00gu34b"}},
      {"a\u3002b", {"a\u3002b", "a.b"}},  // ideographic full stop maps to "."
      {"ß", {"ß", "xn--zca"}},              // non-transitional keeps ß
      // An A-label is already its own ASCII form.
      {"xn--bcher-kva", {"xn--bcher-kva"}},
      {"XN--BCHER-KVA.vemto", {"xn--bcher-kva"}},
      // Names IDNA refuses keep their plain key only.
      {"a b", {"a b"}},                    // STD3: space
      {"a_b", {"a_b"}},                    // STD3: underscore
      {"bücher box", {"bücher box"}},      // STD3, with a non-ASCII letter
      {"bücher_1", {"bücher_1"}},
      {"a\u2260b", {"a\u2260b"}},          // STD3: "≠"
      {"-bücher", {"-bücher"}},            // CheckHyphens: leading hyphen
      {"bü--cher", {"bü--cher"}},          // CheckHyphens: hyphens at 3 and 4
      {"bücher-", {"bücher-"}},            // CheckHyphens: trailing hyphen
      {"a\u200db\u00fc", {"a\u200db\u00fc"}},  // CheckJoiners: ZWJ without virama
      {"a\u05d0", {"a\u05d0"}},            // CheckBidi: L and R in one label
      {"\xff\xfe", {"\ufffd\ufffd"}},      // bytes that are not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys(c.name), c.want) << "name: " << c.name;
  }
}

TEST(Keys, NulInNameHasNoASCIIForm) {
  std::string name("b\xc3\xbc" "cher\0x", 8);
  EXPECT_EQ(keys(name), Keys{name});
}

TEST(Keys, ASCIINamesHaveOneKeyEvenWhereIDNAWouldRun) {
  // The ASCII shortcut must agree with the full conversion: ASCII text is
  // its own ASCII form or refused.
  const char* names[] = {"nas", "a.b", "a b", "a_b", "-x", "ab--cd", "xn--bcher-kva", "xn--abc",
                         "a..b", ".a", "x.y.z", "0", "a-b"};
  for (const char* n : names) {
    auto idna = toASCII(n);
    EXPECT_TRUE(!idna || *idna == n) << n;
  }
}

TEST(LowerText, UnicodeSimpleCaseMapping) {
  EXPECT_EQ(lowerText("NAS"), "nas");
  EXPECT_EQ(lowerText("ÄÖÜ Σ ДОМ"), "äöü σ дом");
  EXPECT_EQ(lowerText("客厅"), "客厅");
  EXPECT_EQ(lowerText("a\x80z"), "a\ufffdz");
  EXPECT_EQ(lowerText("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");  // surrogate
  EXPECT_EQ(lowerText("\xc0\xaf"), "\ufffd\ufffd");            // overlong
  EXPECT_EQ(lowerText("\xf0\x9f\x98"), "\ufffd\ufffd\ufffd");  // cut short
}

TEST(IPv4Of, Forms) {
  EXPECT_EQ(ipv4Of(IP{1, 2, 3, 4}), (IPv4{1, 2, 3, 4}));
  EXPECT_EQ(ipv4Of(IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 100, 64, 0, 9}),
            (IPv4{100, 64, 0, 9}));
  EXPECT_FALSE(ipv4Of(IP{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(ipv4Of(IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));  // IPv4-compatible
  EXPECT_FALSE(ipv4Of(IP{1, 2, 3}));
  EXPECT_FALSE(ipv4Of(IP{}));
}

TEST(ParseIP, Texts) {
  EXPECT_EQ(ParseIP("100.64.0.2"), (IP{100, 64, 0, 2}));
  auto mapped = ParseIP("::ffff:100.64.0.2");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(ipv4Of(*mapped), (IPv4{100, 64, 0, 2}));
  EXPECT_EQ(ParseIP("fd00::1").value_or(IP{}).size(), 16u);
  for (const char* bad : {"", "100.64.0", "100.64.0.256", "100.064.0.1", "100.64.0.2/32", "nas",
                          "fe80::1%lo", " 100.64.0.2"}) {
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
}

class TableTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> server_ = Server::New();
};

TEST_F(TableTest, LookupByEveryFormOfTheName) {
  server_->Set({
      {"NAS", *ParseIP("100.64.0.2")},
      {"Bücher", *ParseIP("::ffff:100.64.0.3")},
      {"a.b", *ParseIP("100.64.0.4")},
      {"a b", *ParseIP("100.64.0.5")},
      {"v6only", *ParseIP("fd00::7")},
  });
  struct Case {
    const char* query;
    std::optional<IPv4> want;
  };
  const Case cases[] = {
      {"nas", IPv4{100, 64, 0, 2}},
      {"NAS.VEMTO", IPv4{100, 64, 0, 2}},
      {"bücher", IPv4{100, 64, 0, 3}},
      {"xn--bcher-kva", IPv4{100, 64, 0, 3}},
      {"a.b", IPv4{100, 64, 0, 4}},
      {"a b", IPv4{100, 64, 0, 5}},
      {"ab", std::nullopt},  // no key stripped of the space
      {"v6only", std::nullopt},
      {"a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_->Lookup(c.query), c.want) << c.query;
}

TEST_F(TableTest, NamesDifferingInCaseShareOneKey) {
  server_->Set({{"Nas", {100, 64, 0, 2}}, {"NAS", {100, 64, 0, 3}}});
  auto got = server_->Lookup("nas");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == (IPv4{100, 64, 0, 2}) || *got == (IPv4{100, 64, 0, 3}));
}

TEST_F(TableTest, SetReplacesTheWholeTable) {
  server_->Set({{"old", {100, 64, 0, 2}}});
  server_->Set({{"new", {100, 64, 0, 3}}});
  EXPECT_FALSE(server_->Lookup("old"));
  EXPECT_EQ(server_->Lookup("new"), (IPv4{100, 64, 0, 3}));
  server_->Set({});
  EXPECT_FALSE(server_->Lookup("new"));
}

TEST_F(TableTest, CloseKeepsTheTable) {
  server_->Set({{"nas", {100, 64, 0, 2}}});
  EXPECT_TRUE(server_->Close());
  EXPECT_EQ(server_->Lookup("nas"), (IPv4{100, 64, 0, 2}));
  EXPECT_EQ(server_->Addr(), "");
}

TEST(MustUDP, ResolvesOrFallsBack) {
  auto port = [](const UDPAddr& a) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_port);
  };
  auto host4 = [](const UDPAddr& a) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr.s_addr);
  };
  UDPAddr a = mustUDP("127.0.0.1:5353");
  ASSERT_EQ(a.addr.ss_family, AF_INET);
  EXPECT_EQ(port(a), 5353);
  EXPECT_EQ(host4(a), INADDR_LOOPBACK);

  UDPAddr six = mustUDP("[::1]:53");
  EXPECT_EQ(six.addr.ss_family, AF_INET6);
  EXPECT_EQ(six.len, sizeof(sockaddr_in6));

  for (const char* bad : {"no port", "127.0.0.1:notaport", "::1:53", "[::1]", ""}) {
    UDPAddr f = mustUDP(bad);
    ASSERT_EQ(f.addr.ss_family, AF_INET) << bad;
    EXPECT_EQ(port(f), 0) << bad;
    EXPECT_EQ(host4(f), INADDR_LOOPBACK) << bad;
  }
}

}  // namespace
}  // namespace quenby::meshdns
