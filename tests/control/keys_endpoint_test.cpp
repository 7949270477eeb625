/*
 * These tests exercise key handling, endpoint merging, local endpoint discovery and the public
 * IPv4 probe. Key tests derive public keys from private ones, reject malformed Base64, and inject
 * a randomness callback into key generation so that clamping and error wrapping can be seen. The
 * probe and endpoint-discovery tests run against a LoopbackServer whose routes return canned
 * bodies, statuses, redirects, stalls and truncated replies. The last test sets the environment
 * variable that picks the echo URL, or turns the probe off when it is empty.
 */
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "control/endpoint.h"
#include "control/keys.h"
#include "loopback_server.h"
#include "support/scoped_env.h"

namespace quenby {
namespace {

using testing::LoopbackServer;

// ---- keys ----

TEST(Keys, PublicFromPrivateMatchesTheRFC7748Vectors) {
  // Each pair is a private key and the public key expected from it, both as Base64 text.
  const std::pair<const char*, const char*> vectors[] = {
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",
       "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="},
      {"XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=",
       "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="},
  };
  for (const auto& [priv, pub] : vectors) {
    auto got = PublicFromPrivate(priv);
    // ASSERT stops the test at the first pair that fails to derive, and the error text is shown.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, pub);
  }
}

TEST(Keys, PublicFromPrivateRejectsMalformedText) {
  // Each entry is wrong in exactly one way: length, alphabet, decoded byte count or whitespace.
  // The two space cases show that the parser does not trim.
  const char* bad[] = {
      "",
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo",    // 43 characters
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC*=",   // not Base64
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",   // 31 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",   // 33 bytes
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo= ",  // trailing space
      "dwdtCnMY pX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",  // space inside
  };
  for (const char* text : bad) {
    EXPECT_FALSE(PublicFromPrivate(text)) << '"' << text << '"';
  }
}

TEST(Keys, GeneratedPrivateKeysAreClampedAndMatchTheirPublicKeys) {
  // All-ones and all-zeros randomness show the three clamping rules.
  for (uint8_t fill : {uint8_t{0xff}, uint8_t{0x00}}) {
    // The callback must fill the whole span it is given and return Ok.
    auto kp = GenerateKeyPair([fill](std::span<uint8_t> out) {
      std::fill(out.begin(), out.end(), fill);
      return Ok();
    });
    ASSERT_TRUE(kp);
    std::string raw(32, '\0');
    // Decode with the same code path the join uses to check a stored pair.
    auto pub = PublicFromPrivate(kp->PrivateKey);
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, kp->PublicKey);
    // 32 bytes are 10 full 3-byte groups plus 2 bytes. That encodes to 11 groups of 4 characters,
    // 44 in all, with exactly one '=' pad at the end.
    EXPECT_EQ(kp->PrivateKey.size(), 44u);
    EXPECT_TRUE(kp->PrivateKey.ends_with("=") && !kp->PrivateKey.ends_with("=="));
  }
  auto ones = GenerateKeyPair([](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0xff);
    return Ok();
  });
  // 0xf8 ff..ff 0x7f in Base64.
  EXPECT_EQ(ones->PrivateKey, "+P///////////////////////////////////////38=");
  auto zeros = GenerateKeyPair([](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    return Ok();
  });
  // 00..00 0x40 in Base64.
  EXPECT_EQ(zeros->PrivateKey, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAEA=");
}

TEST(Keys, SystemRandomGivesDistinctSoundPairs) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->PrivateKey, b->PrivateKey);
  // value_or("") turns a failed derivation into an empty string, so the comparison fails instead
  // of throwing.
  EXPECT_EQ(PublicFromPrivate(a->PrivateKey).value_or(""), a->PublicKey);
}

TEST(Keys, AFailingRandomSourceIsWrapped) {
  // The return type is spelled out because the lambda returns a failure rather than Ok().
  auto kp = GenerateKeyPair([](std::span<uint8_t>) -> Result<void> {
    return Fail(Error("entropy pool on fire"));
  });
  ASSERT_FALSE(kp);
  // The generator prefixes its own context to the source's message, and HasText still finds the
  // inner message.
  EXPECT_EQ(kp.error().text(), "generate wireguard private key: entropy pool on fire");
  EXPECT_TRUE(kp.error().HasText("entropy pool on fire"));
}

// ---- merging ----

TEST(Endpoints, MergeTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> lists;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"junk around one good entry",
       {{" 192.168.1.10:51820 ", "192.168.1.10:51820", "127.0.0.1:51820", "[::1]:51820",
         "169.254.3.4:51820", "10.0.0.1", "", "   "}},
       {"192.168.1.10:51820"}},
      {"host names, IPv6 literals and empty ports are kept",
       {{"node.example:51820", "[2001:db8::1]:51820", "10.0.0.2:"}},
       {"node.example:51820", "[2001:db8::1]:51820", "10.0.0.2:"}},
      {"first occurrence wins across lists",
       {{"10.0.0.1:1", "10.0.0.2:1"}, {"10.0.0.2:1", "203.0.113.7:1"}, {}, {"10.0.0.1:1"}},
       {"10.0.0.1:1", "10.0.0.2:1", "203.0.113.7:1"}},
      {"unbracketed IPv6 and stray brackets are dropped",
       {{"2001:db8::1:51820", "[2001:db8::1]x:5", "a]b:5", "127.0.0.2:5"}},
       {"127.0.0.2:5"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // MergeEndpoints takes a braced list of lists. The default branch passes exactly four, which
    // is what the one multi-list case supplies.
    switch (c.lists.size()) {
      case 0: got = MergeEndpoints({}); break;
      case 1: got = MergeEndpoints({c.lists[0]}); break;
      default: got = MergeEndpoints({c.lists[0], c.lists[1], c.lists[2], c.lists[3]}); break;
    }
    EXPECT_EQ(got, c.want);
  }
}

// The result depends on this host's interfaces, so the loop may run zero times. Port 0 must come
// out as 51820.
TEST(Endpoints, LocalDiscoveryOnThisHostGivesOnlyUsableIPv4) {
  for (const std::string& e : DiscoverLocalEndpoints(0)) {
    EXPECT_TRUE(e.ends_with(":51820")) << e;
    EXPECT_FALSE(e.starts_with("127.") || e.starts_with("169.254.") || e.starts_with("["))
        << e;
  }
}

// ---- the public address probe, against an echo service on loopback ----

class EchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = server_.http();
    // Builds a handler that always answers with the given body and status, 200 unless another is
    // passed.
    auto text = [](const char* body, int status = 200) {
      return [body, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "text/plain");
      };
    };
    h.Get("/v4", text("203.0.113.7\n"));
    h.Get("/spaced", text("  198.51.100.2 \r\n"));
    h.Get("/mapped", text("::ffff:203.0.113.8"));
    h.Get("/v6", text("2001:db8::7\n"));
    // Only the first 64 bytes are read: what follows them is never seen.
    static const std::string longBad = "203.0.113.7" + std::string(60, '0');
    // 11 + 53 = 64 bytes: the address and spaces fill the read exactly, and the junk starts after
    // it.
    static const std::string longGood = "203.0.113.9" + std::string(53, ' ') + "junk after 64\n";
    h.Get("/long", text(longBad.c_str()));
    h.Get("/tail", text(longGood.c_str()));
    h.Get("/garbage", text("<html>nope</html>"));
    h.Get("/created", text("203.0.113.7", 201));
    h.Get("/nocontent", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    h.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/v4", 302);
    });
    // Blocks until Release(); Stop(), which the destructor calls, releases it so the server thread
    // can be joined.
    h.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      server_.WaitForRelease();
      res.set_content("203.0.113.7", "text/plain");
    });
    h.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Promises more than it sends, then closes: a read failure.
      res.set_content_provider(40, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("203.0.113.7", 11);
        return false;
      });
    });
    server_.Start();
  }
  std::string Probe(const std::string& path, std::chrono::milliseconds timeout = kProbeTimeout) {
    return probePublicIPv4(timeout, server_.URL() + path);
  }
  LoopbackServer server_;
};

TEST_F(EchoTest, ProbeTable) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The expected results show which replies count. A redirect is followed and an IPv4-mapped IPv6
  // address yields its IPv4 part. A plain IPv6 address, a 201, a 204, a truncated body, a missing
  // route and non-address text all give "".
  const Case cases[] = {
      {"/v4", "203.0.113.7"},   {"/spaced", "198.51.100.2"}, {"/mapped", "203.0.113.8"},
      {"/moved", "203.0.113.7"}, {"/v6", ""},                 {"/long", ""}, {"/tail", "203.0.113.9"},
      {"/garbage", ""},          {"/created", ""},            {"/nocontent", ""},
      {"/cut", ""},              {"/missing", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Probe(c.path), c.want) << c.path;
}

TEST_F(EchoTest, ASlowEchoServiceGivesNothingAfterTheTimeOut) {
  // The 200 ms timeout ends the probe while /hang is still blocked.
  EXPECT_EQ(Probe("/hang", std::chrono::milliseconds(200)), "");
}

TEST_F(EchoTest, NoServiceListening) {
  // The server is started only to learn a loopback URL and then stopped, so the probe finds
  // nothing listening there.
  LoopbackServer gone;
  gone.Start();
  std::string url = gone.URL() + "/v4";
  gone.Stop();
  EXPECT_EQ(probePublicIPv4(kProbeTimeout, url), "");
}

TEST_F(EchoTest, DiscoverEndpointsTable) {
  struct Case {
    const char* name;
    int port;
    std::vector<std::string> local;
    const char* echoPath;
    std::vector<std::string> want;
  };
  // Local endpoints keep their order and the public one is appended. A public address already in
  // the local list is not repeated, and an empty probe result adds nothing.
  const Case cases[] = {
      {"public endpoint comes last", 41641, {"192.168.1.10:41641"}, "/v4",
       {"192.168.1.10:41641", "203.0.113.7:41641"}},
      {"port 0 means 51820 for both", 0, {"192.168.1.10:51820"}, "/v4",
       {"192.168.1.10:51820", "203.0.113.7:51820"}},
      {"public address already local: once, at the local place", 51820,
       {"203.0.113.7:51820", "10.1.1.1:51820"}, "/v4", {"203.0.113.7:51820", "10.1.1.1:51820"}},
      {"no public address", 51820, {"10.1.1.1:51820"}, "/v6", {"10.1.1.1:51820"}},
      {"nothing at all", 51820, {}, "/nocontent", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int seenPort = -1;
    Discovery d;
    d.EchoURL = server_.URL() + c.echoPath;
    // The Local callback records the port it receives, so the test can check how port 0 is mapped.
    d.Local = [&](int port) {
      seenPort = port;
      return c.local;
    };
    EXPECT_EQ(DiscoverEndpoints(c.port, d), c.want);
    // A port below 1 reaches Local as 51820. For example, case port 0 gives seenPort 51820 and
    // 41641 stays 41641.
    EXPECT_EQ(seenPort, c.port < 1 ? 51820 : c.port);
  }
}

}  // namespace
}  // namespace quenby

namespace quenby {
namespace {

TEST(EchoSetting, EnvironmentChoosesOrSwitchesOffTheProbe) {
  // Unsets the variable for this test, and ScopedEnv puts the old value back at scope end.
  testing::ScopedEnv restore("TARVIK_ECHO_URL", std::nullopt);
  EXPECT_EQ(PublicIPEchoURL(), kPublicIPEchoURL);
  ::setenv("TARVIK_ECHO_URL", " http://127.0.0.1:9/ip ", 1);
  // Surrounding spaces in the variable are trimmed.
  EXPECT_EQ(PublicIPEchoURL(), "http://127.0.0.1:9/ip");
  ::setenv("TARVIK_ECHO_URL", "", 1);
  Discovery off;
  // A default Discovery takes its EchoURL from the environment, so the empty value leaves it
  // empty.
  EXPECT_EQ(off.EchoURL, "");
  off.Local = [](int port) { return std::vector<std::string>{"192.0.2.1:" + std::to_string(port)}; };
  // With no echo URL, no probe is made and only the local endpoints come back.
  EXPECT_EQ(DiscoverEndpoints(51820, off), std::vector<std::string>{"192.0.2.1:51820"});
}

}  // namespace
}  // namespace quenby
