/*
 * Tests Up, which reads the stored state, rejects a bad key pair, discovers endpoints on the
 * stored port, sends a register request with the stored token, merges the reply into the state and
 * saves it, writes the interface config file and, unless it is a dry run, applies it. The UpTest
 * fixture joins once against a FakeControl server with the listen-port variable unset. It injects
 * discovery, a resolver and an apply hook, so no real network, resolver or interface is touched,
 * except in one localhost lookup test. UpOutcome carries an optional error and an optional result.
 * Separate tables pin enrichTunnel's choice of exit peer, routes, bypass addresses and NAT,
 * lookupControlIPs' filtering, and both written files byte for byte.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "control/join.h"
#include "control/keys.h"
#include "control/api.h"
#include "control/up.h"
#include "fake_control.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace quenby {
namespace {

using testing::FakeControl;
using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;

// The default control server's name must never reach a real resolver here.
HostResolver FakeResolver(std::vector<std::string> addrs, std::string* asked = nullptr) {
  // Answers every lookup with the same list, whatever the host. When asked is given, it records
  // the host name from the most recent lookup.
  return [addrs = std::move(addrs), asked](const std::string& host)
             -> Result<std::vector<std::string>> {
    if (asked != nullptr) *asked = host;
    return addrs;
  };
}
HostResolver FailingResolver() {
  return [](const std::string& host) -> Result<std::vector<std::string>> {
    // Every lookup fails, which shows that a resolver error removes only the control addresses and
    // nothing else.
    return Fail(Error("lookup " + host + ": no such host"));
  };
}

// Members are built in declaration order, so the temporary directory exists before the server and
// the unset port variable; the port variable is restored first on teardown.
class UpTest : public ::testing::Test {
 protected:
  // With the listen-port variable unset, EnvListenPort yields 51820 for the join.
  UpTest() : noPortEnv_("TARVIK_LISTEN_PORT", std::nullopt) {
    server_.AddAccount("alice", "pw", "Alice");
  }

  DiscoverFunc Discover() {
    // Records the port Up asked about and returns one endpoint on that port, so the stored
    // endpoints show which port was used.
    return [this](int port) {
      discoveredPort_ = port;
      return std::vector<std::string>{"192.168.1.10:" + std::to_string(port)};
    };
  }

  // Joins with a password unless edit changes the options. On failure it records a test failure
  // and returns an empty JoinResult.
  JoinResult JoinFirst(std::function<void(JoinOptions&)> edit = {}) {
    JoinOptions o;
    o.StateDir = tmp_.path();
    o.Name = "laptop";
    o.Username = "alice";
    o.Password = "pw";
    o.ControlURL = server_.URL();
    o.Discover = Discover();
    if (edit) edit(o);
    auto r = Join(o);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : JoinResult{};
  }

  // The resolver answers with a native IPv4 address, an IPv6 one and an IPv4-mapped one; tests
  // expect only the two IPv4 forms in Bypass.
  UpOutcome RunUp(bool dryRun, ApplyFunc apply = {}) {
    return Up(tmp_.path(), dryRun, Discover(), std::move(apply),
              FakeResolver({"198.51.100.10", "2001:db8::10", "::ffff:198.51.100.11"}));
  }

  std::string StateText() { return Slurp(StatePath(tmp_.path())); }
  std::string ConfPath() { return tmp_ / "tarvik0.conf"; }

  TempDir tmp_;
  FakeControl server_;
  ScopedEnv noPortEnv_;
  // -1 means discovery was never called.
  int discoveredPort_ = -1;
};

// Both a missing file and one whose port has the wrong type make Up report "not joined" before any
// request reaches the server.
TEST_F(UpTest, NotJoinedWithoutTraffic) {
  auto out = RunUp(true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.Err->text(), "not joined");
  EXPECT_FALSE(out.Result);
  EXPECT_EQ(server_.Registrations(), 0);

  std::ofstream(StatePath(tmp_.path())) << "{\"listen_port\": \"x\"}";
  out = RunUp(true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.Err->text(), "not joined");
}

// Each broken key pair must stop Up with "bad keypair" before any request. The state file must
// stay unchanged and no config file may be written.
TEST_F(UpTest, UnsoundKeyPairTable) {
  struct Case {
    const char* name;
    std::function<void(LocalState&)> edit;
  };
  const Case cases[] = {
      {"public key of another pair", [](LocalState& s) { s.PublicKey = GenerateKeyPair()->PublicKey; }},
      {"private key of 31 bytes",
       [](LocalState& s) { s.PrivateKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; }},
      {"private key not Base64", [](LocalState& s) { s.PrivateKey = "not a key"; }},
      {"no keys at all",
       [](LocalState& s) {
         s.PrivateKey.clear();
         s.PublicKey.clear();
       }},
  };
  JoinFirst();
  // Each case edits a fresh copy of the joined record, so edits do not pile up across cases.
  LocalState joined = *LoadState(tmp_.path());
  int registrations = server_.Registrations();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalState s = joined;
    c.edit(s);
    // Writing through SaveState makes the file differ from the joined one only in the keys.
    ASSERT_TRUE(SaveState(tmp_.path(), s));
    std::string before = StateText();
    auto out = RunUp(true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.Err->text(), "bad keypair");
    EXPECT_EQ(StateText(), before);
    EXPECT_EQ(server_.Registrations(), registrations);
    EXPECT_FALSE(std::filesystem::exists(ConfPath()));
  }
}

// Next queues a one-shot reply for the following request. Each bad reply must yield a "sync
// failed: " error with the detail after it, no result, the state unchanged and no config file. A
// non-JSON 504 reply shows its status line and body, and a 10 MB body is reported as a parse
// error.
TEST_F(UpTest, AFailedResyncChangesNothingOnDisk) {
  struct Case {
    const char* name;
    FakeControl::Handler reply;
    const char* want;
  };
  const Case cases[] = {
      {"server refuses", FakeControl::ErrorJSON(401, "invalid token"), "sync failed: invalid token"},
      {"proxy page", FakeControl::Reply(504, "<html>timeout</html>", "text/html"),
       "sync failed: 504 Gateway Timeout: <html>timeout</html>"},
      {"wrong JSON type", FakeControl::Reply(200, R"({"token": 5})"), "sync failed: json: "},
      {"truncated", FakeControl::Reply(200, R"({"peers": [)"),
       "sync failed: unexpected end of JSON input"},
      {"time not RFC 3339", FakeControl::Reply(200, R"({"peers": [{"last_seen_at": "noon"}]})"),
       "sync failed: json: field Peer.last_seen_at"},
      {"10 MB of garbage", FakeControl::Reply(200, std::string(10 << 20, '~')),
       "sync failed: invalid character '~'"},
  };
  JoinFirst();
  std::string before = StateText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Next(c.reply);
    auto out = RunUp(true);
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.Result);
    // Compared by prefix, since several messages go on with parser detail after the listed part.
    EXPECT_TRUE(out.Err->text().starts_with(c.want)) << out.Err->text();
    EXPECT_EQ(StateText(), before);
    EXPECT_FALSE(std::filesystem::exists(ConfPath()));
  }
}

// The resync is the server's second request, after the join. It carries the join's token without a
// username or password, the same device ID and public key, endpoints discovered at the stored port
// 41641, and the exit and route settings from the join.
TEST_F(UpTest, ResyncRequestCarriesTheStoredIdentityAndFreshEndpoints) {
  JoinFirst([](JoinOptions& o) {
    o.ListenPort = 41641;
    o.ProvideExit = true;
    o.Advertise = {"10.20.0.0/16"};
  });
  auto out = RunUp(true);
  ASSERT_TRUE(out) << out.Err->text();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const RegisterRequest& re = reqs[1];
  EXPECT_EQ(server_.Paths()[1], "/api/v1/devices/register");
  EXPECT_EQ(re.Token, "tok-1");
  EXPECT_EQ(re.Username, "");
  EXPECT_EQ(re.Password, "");
  EXPECT_EQ(re.DeviceID, "dev-1");
  EXPECT_EQ(re.PublicKey, reqs[0].PublicKey);
  EXPECT_EQ(re.Endpoints, std::vector<std::string>{"192.168.1.10:41641"});
  EXPECT_TRUE(re.ExitNodeSet && re.ExitNode && re.RoutesSet);
  EXPECT_EQ(re.AdvertisedRoutes, std::vector<std::string>{"10.20.0.0/16"});
  EXPECT_EQ(discoveredPort_, 41641);
}

// The checks show which fields a reply may overwrite. The token changes only when a non-empty one
// is sent. User names change only when the username is non-empty, and then the display name
// follows even if absent. All four network fields change only when a network is sent. The virtual
// IP and relay always follow, even when empty. Identity, keys, range, port and switches never
// change. The saved file must then match the returned state.
TEST_F(UpTest, StateUpdateAfterResyncTable) {
  struct Case {
    const char* name;
    std::string reply;
    std::function<void(const LocalState& before, const LocalState& after)> check;
  };
  const Case cases[] = {
      {"no token keeps the stored one", R"({"device": {"virtual_ip": "100.64.0.9"}})",
       [](const LocalState& b, const LocalState& a) { EXPECT_EQ(a.Token, b.Token); }},
      {"a new token replaces it", R"({"token": "tok-new"})",
       [](const LocalState&, const LocalState& a) { EXPECT_EQ(a.Token, "tok-new"); }},
      {"user with empty username keeps both names",
       R"({"user": {"username": "", "display_name": "X"}})",
       [](const LocalState& b, const LocalState& a) {
         EXPECT_EQ(a.Username, b.Username);
         EXPECT_EQ(a.DisplayName, b.DisplayName);
       }},
      {"user with a username replaces both", R"({"user": {"username": "alice2"}})",
       [](const LocalState&, const LocalState& a) {
         EXPECT_EQ(a.Username, "alice2");
         EXPECT_EQ(a.DisplayName, "");
       }},
      {"no network keeps the four fields", R"({})",
       [](const LocalState& b, const LocalState& a) {
         EXPECT_EQ(a.NetworkID, b.NetworkID);
         EXPECT_EQ(a.NetworkName, b.NetworkName);
         EXPECT_EQ(a.NetworkRole, b.NetworkRole);
         EXPECT_EQ(a.NetworkPersonal, b.NetworkPersonal);
       }},
      {"a network replaces them",
       R"({"network": {"id": "n9", "name": "九", "role": "member", "personal": false}})",
       [](const LocalState&, const LocalState& a) {
         EXPECT_EQ(a.NetworkID, "n9");
         EXPECT_EQ(a.NetworkName, "九");
         EXPECT_EQ(a.NetworkRole, "member");
         EXPECT_FALSE(a.NetworkPersonal);
       }},
      {"address and relay always follow the reply, even empty", R"({"relay": ""})",
       [](const LocalState&, const LocalState& a) {
         EXPECT_EQ(a.VirtualIP, "");
         EXPECT_EQ(a.RelayURL, "");
       }},
      {"identity, range, port and switches stay as stored",
       R"({"device": {"id": "other", "name": "other", "public_key": "other", "virtual_ip": "100.64.0.3"},
           "cidr": "10.0.0.0/8", "relay": "r2"})",
       [](const LocalState& b, const LocalState& a) {
         EXPECT_EQ(a.DeviceID, b.DeviceID);
         EXPECT_EQ(a.Name, b.Name);
         EXPECT_EQ(a.PublicKey, b.PublicKey);
         EXPECT_EQ(a.PrivateKey, b.PrivateKey);
         EXPECT_EQ(a.CIDR, b.CIDR);
         EXPECT_EQ(a.ListenPort, b.ListenPort);
         EXPECT_EQ(a.UseExit, b.UseExit);
         EXPECT_EQ(a.ProvideExit, b.ProvideExit);
         EXPECT_EQ(a.Advertise, b.Advertise);
         EXPECT_EQ(a.MagicDNS, b.MagicDNS);
         EXPECT_EQ(a.VirtualIP, "100.64.0.3");
         EXPECT_EQ(a.RelayURL, "r2");
       }},
  };
  JoinFirst([](JoinOptions& o) {
    o.UseExit = "dev-x";
    o.Advertise = {"10.1.0.0/16"};
    o.MagicDNS = true;
  });
  const std::string joinedText = StateText();
  const LocalState joined = *LoadState(tmp_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncating and rewriting the joined bytes keeps each case from seeing the previous case's
    // merge.
    std::ofstream(StatePath(tmp_.path()), std::ios::trunc) << joinedText;
    server_.Next(FakeControl::Reply(200, c.reply));
    auto out = RunUp(true);
    ASSERT_TRUE(out) << out.Err->text();
    c.check(joined, out.Result->State);
    // Discovery runs at 51820, because the join set no port and the port variable is unset.
    EXPECT_EQ(out.Result->State.Endpoints, std::vector<std::string>{"192.168.1.10:51820"});
    auto saved = LoadState(tmp_.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(EncodeState(*saved), EncodeState(out.Result->State));
  }
}

// In a dry run the apply hook is never called, but the config file is still written with mode
// 0600, holding exactly Render's output.
TEST_F(UpTest, DryRunWritesButNeverApplies) {
  JoinFirst();
  int applied = 0;
  auto out = RunUp(true, [&](const InterfaceConfig&) {
    ++applied;
    return Ok();
  });
  ASSERT_TRUE(out) << out.Err->text();
  EXPECT_EQ(applied, 0);
  EXPECT_TRUE(out.Result->DryRun);
  EXPECT_FALSE(out.Result->Applied);
  EXPECT_EQ(out.Result->ConfPath, ConfPath());
  EXPECT_EQ(Slurp(ConfPath()), out.Result->Config.Render());
  EXPECT_EQ(testing::FileMode(ConfPath()), 0600);
}

// Apply receives the same config that is returned. A failing apply's error text comes back
// verbatim, and the result is still returned with Applied false.
TEST_F(UpTest, ApplyOutcomes) {
  JoinFirst();
  InterfaceConfig seen;
  auto ok = RunUp(false, [&](const InterfaceConfig& c) {
    seen = c;
    return Ok();
  });
  ASSERT_TRUE(ok) << ok.Err->text();
  EXPECT_TRUE(ok.Result->Applied);
  EXPECT_FALSE(ok.Result->DryRun);
  EXPECT_EQ(seen.Render(), ok.Result->Config.Render());

  // Removing the file first means its presence afterwards shows the failing run wrote it before
  // calling apply.
  std::filesystem::remove(ConfPath());
  auto failed = RunUp(false, [](const InterfaceConfig&) -> Result<void> {
    return Fail(Error("配置隧道失败: no tun"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.Err->text(), "配置隧道失败: no tun");
  ASSERT_TRUE(failed.Result) << "a failed apply still hands back the result";
  EXPECT_FALSE(failed.Result->Applied);
  EXPECT_EQ(failed.Result->State.VirtualIP, "100.64.0.1");
  EXPECT_TRUE(std::filesystem::exists(ConfPath()));
}

TEST_F(UpTest, FileFailuresStopTheSequenceWhereTheyHappen) {
  JoinFirst();
  std::string joined = StateText();
  // Discovery runs after the state is read and before it is saved: a good
  // place to pull the directory away.
  auto out = Up(tmp_.path(), true,
                [this](int) {
                  // Replacing the directory with a regular file of the same name makes the later
                  // save fail with ENOTDIR. The error comes back with no result, and once the
                  // directory is moved back the old state is intact.
                  std::filesystem::rename(tmp_.path(), tmp_.path() + ".moved");
                  std::ofstream(tmp_.path()) << "now a file";
                  return std::vector<std::string>{};
                },
                {}, FailingResolver());
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.Result);
  EXPECT_TRUE(out.Err->HasErrno(ENOTDIR)) << out.Err->text();
  // Undoes the swap, so later checks and the TempDir cleanup see the original directory.
  std::filesystem::remove(tmp_.path());
  std::filesystem::rename(tmp_.path() + ".moved", tmp_.path());
  EXPECT_EQ(StateText(), joined);

  // A directory where the quick-config file belongs: the state is saved,
  // the file write fails.
  std::filesystem::create_directories(ConfPath() + "/blocker");
  // The reply changes the virtual IP, so reloading the state shows the save happened before the
  // config write failed.
  server_.Next(FakeControl::Reply(200, R"({"device": {"virtual_ip": "100.64.0.77"}})"));
  out = RunUp(true);
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.Result);
  EXPECT_EQ(LoadState(tmp_.path())->VirtualIP, "100.64.0.77");
}

// ---- enrichTunnel and the control server's addresses ----

Peer MakePeer(std::string id, bool exit, std::vector<std::string> routes,
              std::vector<std::string> endpoints = {}) {
  Peer p;
  p.ID = std::move(id);
  p.ExitNode = exit;
  p.Routes = std::move(routes);
  p.Endpoints = std::move(endpoints);
  return p;
}

// An exit peer is chosen only when its ID matches UseExit and it offers exit. Routes go in peer
// order, with the two half-range default routes right after the exit peer's own routes. Bypass
// holds the exit peer's IP-literal endpoint hosts (names dropped, IPv6 brackets removed) and then
// the control IPv4s. Peers without routes are left out of PeerCIDRs, duplicate subnets are kept,
// and advertising or offering exit turns on NAT.
TEST(EnrichTunnel, Table) {
  struct Case {
    const char* name;
    std::string useExit;
    bool provideExit;
    std::vector<std::string> advertise;
    std::vector<Peer> peers;
    HostResolver resolve;
    std::string exitPeer;
    std::vector<std::string> extraRoutes;
    std::vector<std::string> bypass;
    std::map<std::string, std::vector<std::string>> peerCIDRs;
    bool nat;
  };
  const auto control = FakeResolver({"198.51.100.10", "2001:db8::10", "::ffff:198.51.100.11"});
  // What the shared resolver's answers reduce to: the native and IPv4-mapped addresses, with IPv6
  // left out.
  const std::vector<std::string> controlIPs = {"198.51.100.10", "198.51.100.11"};
  const Case cases[] = {
      {"exit peer chosen",
       "b", false, {},
       {MakePeer("a", false, {"10.1.0.0/16"}), MakePeer("b", true, {"10.2.0.0/16"}, {"203.0.113.5:51820", "x:1"}),
        MakePeer("c", false, {"10.3.0.0/16"})},
       control, "b",
       {"10.1.0.0/16", "10.2.0.0/16", "0.0.0.0/1", "128.0.0.0/1", "10.3.0.0/16"},
       {"203.0.113.5", "198.51.100.10", "198.51.100.11"},
       {{"a", {"10.1.0.0/16"}}, {"b", {"10.2.0.0/16"}}, {"c", {"10.3.0.0/16"}}}, false},
      {"chosen peer offers no exit", "b", false, {}, {MakePeer("b", false, {}, {"203.0.113.5:1"})},
       control, "", {}, controlIPs, {}, false},
      {"chosen peer missing", "zz", false, {}, {MakePeer("b", true, {}, {"203.0.113.5:1"})}, control,
       "", {}, controlIPs, {}, false},
      {"exit endpoint is a host name", "b", false, {}, {MakePeer("b", true, {}, {"gw.example:51820"})},
       control, "b", {"0.0.0.0/1", "128.0.0.0/1"}, controlIPs, {}, false},
      {"exit endpoint IPv6 literal", "b", false, {}, {MakePeer("b", true, {}, {"[2001:db8::5]:51820"})},
       FailingResolver(), "b", {"0.0.0.0/1", "128.0.0.0/1"}, {"2001:db8::5"}, {}, false},
      {"exit peer without endpoints", "b", false, {}, {MakePeer("b", true, {})}, FailingResolver(),
       "b", {"0.0.0.0/1", "128.0.0.0/1"}, {}, {}, false},
      {"same subnet from two peers", "", false, {},
       {MakePeer("a", false, {"10.9.0.0/16"}), MakePeer("b", false, {"10.9.0.0/16"})}, control, "",
       {"10.9.0.0/16", "10.9.0.0/16"}, controlIPs, {{"a", {"10.9.0.0/16"}}, {"b", {"10.9.0.0/16"}}},
       false},
      {"control server does not resolve", "b", false, {}, {MakePeer("b", true, {}, {"203.0.113.5:1"})},
       FailingResolver(), "b", {"0.0.0.0/1", "128.0.0.0/1"}, {"203.0.113.5"}, {}, false},
      {"advertising makes a NAT provider", "", false, {"192.168.1.0/24"}, {}, control, "", {},
       controlIPs, {}, true},
      {"offering exit makes a NAT provider", "", true, {}, {}, control, "", {}, controlIPs, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalState st;
    st.UseExit = c.useExit;
    st.ProvideExit = c.provideExit;
    st.Advertise = c.advertise;
    InterfaceConfig cfg;
    cfg.Peers = c.peers;
    // The state is passed by pointer; a null state leaves the config untouched.
    enrichTunnel(cfg, &st, c.resolve);
    EXPECT_EQ(cfg.ExitPeer, c.exitPeer);
    EXPECT_EQ(cfg.ExtraRoutes, c.extraRoutes);
    EXPECT_EQ(cfg.Bypass, c.bypass);
    EXPECT_EQ(cfg.PeerCIDRs, c.peerCIDRs);
    EXPECT_EQ(cfg.ProvideNAT, c.nat);
  }
}

// Without a state, a peer that offers exit and routes still adds no routes, no per-peer map and no
// NAT.
TEST(EnrichTunnel, NothingWithoutAState) {
  InterfaceConfig cfg;
  cfg.Peers = {MakePeer("b", true, {"10.0.0.0/8"})};
  enrichTunnel(cfg, nullptr, FailingResolver());
  EXPECT_TRUE(cfg.ExtraRoutes.empty());
  EXPECT_TRUE(cfg.PeerCIDRs.empty());
  EXPECT_FALSE(cfg.ProvideNAT);
}

// lookupControlIPs asks only for the host of the default control URL. It keeps IPv4 addresses,
// unwrapping IPv4-mapped ones, and drops IPv6 and unparseable answers. A resolver error gives an
// empty list.
TEST(LookupControlIPs, AsksForTheDefaultHostAndKeepsIPv4) {
  std::string asked;
  auto ips = lookupControlIPs(
      FakeResolver({"::ffff:192.0.2.1", "2001:db8::1", "192.0.2.2", "bogus"}, &asked));
  EXPECT_EQ(asked, URLHostname(DefaultControlURL()));
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_TRUE(lookupControlIPs(FailingResolver()).empty());
}

// Removes the scheme, user info, port, path, query, fragment and IPv6 brackets, leaving only the
// host.
TEST(LookupControlIPs, URLHostname) {
  EXPECT_EQ(URLHostname("https://control.example"), "control.example");
  EXPECT_EQ(URLHostname("https://control.example:8443/x?y#z"), "control.example");
  EXPECT_EQ(URLHostname("http://u:p@[2001:db8::1]:80/"), "2001:db8::1");
  EXPECT_EQ(URLHostname("http://127.0.0.1:8080"), "127.0.0.1");
}

// Uses the real system resolver with the control lookup timeout; localhost is expected to include
// the IPv4 loopback among its answers.
TEST(LookupControlIPs, TheSystemResolverAnswersForLocalhost) {
  auto r = ResolveHost("localhost", kControlLookupTimeout);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(std::find(r->begin(), r->end(), "127.0.0.1"), r->end());
}

// ---- end to end: the two files byte for byte ----

TEST_F(UpTest, JoinThenDryRunWritesBothFilesByteForByte) {
  // The server lists a gateway peer for the account that offers exit and one route, and the join
  // selects it as exit.
  Peer gw;
  gw.ID = "dev-gw";
  gw.Name = "网关";
  gw.PublicKey = "GWpubGWpubGWpubGWpubGWpubGWpubGWpubGWpub000=";
  gw.VirtualIP = "100.64.0.200";
  gw.Endpoints = {"203.0.113.50:51820", "10.0.0.50:51820"};
  gw.ExitNode = true;
  gw.Routes = {"10.50.0.0/16"};
  server_.AddPeer("alice", gw);

  JoinResult joined = JoinFirst([](JoinOptions& o) {
    o.UseExit = "dev-gw";
    o.MagicDNS = true;
  });
  auto out = RunUp(true);
  ASSERT_TRUE(out) << out.Err->text();
  const std::string& priv = joined.State.PrivateKey;
  const std::string& pub = joined.State.PublicKey;

  // A password join stores no setup_key, and provide_exit and advertise are absent because they
  // are false or empty.
  EXPECT_EQ(StateText(),
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"name\": \"laptop\",\n"
            "  \"private_key\": \"" + priv + "\",\n"
            "  \"public_key\": \"" + pub + "\",\n"
            "  \"virtual_ip\": \"100.64.0.1\",\n"
            "  \"control_url\": \"" + server_.URL() + "\",\n"
            "  \"username\": \"alice\",\n"
            "  \"display_name\": \"Alice\",\n"
            "  \"token\": \"tok-1\",\n"
            "  \"relay_url\": \"relay.quenby.test:3478\",\n"
            "  \"cidr\": \"100.64.0.0/24\",\n"
            "  \"listen_port\": 51820,\n"
            "  \"endpoints\": [\n"
            "    \"192.168.1.10:51820\"\n"
            "  ],\n"
            "  \"network_id\": \"net-alice\",\n"
            "  \"network_name\": \"alice 的网络\",\n"
            "  \"network_role\": \"owner\",\n"
            "  \"network_personal\": true,\n"
            "  \"use_exit\": \"dev-gw\",\n"
            "  \"magic_dns\": true\n"
            "}");
  // The file lists this device's own peer entry first, then the gateway. Each peer has only its
  // /32 address in AllowedIPs and only its first endpoint. The exit and route choices are not
  // written here.
  EXPECT_EQ(Slurp(ConfPath()),
            "[Interface]\n"
            "PrivateKey = " + priv + "\n"
            "Address = 100.64.0.1/32\n"
            "ListenPort = 51820\n"
            "\n"
            "[Peer]\n"
            "# laptop (dev-1)\n"
            "PublicKey = " + pub + "\n"
            "AllowedIPs = 100.64.0.1/32\n"
            "Endpoint = 192.168.1.10:51820\n"
            "PersistentKeepalive = 25\n"
            "\n"
            "[Peer]\n"
            "# 网关 (dev-gw)\n"
            "PublicKey = GWpubGWpubGWpubGWpubGWpubGWpubGWpubGWpub000=\n"
            "AllowedIPs = 100.64.0.200/32\n"
            "Endpoint = 203.0.113.50:51820\n"
            "PersistentKeepalive = 25\n"
            "\n");
  // Those choices appear only in the returned config: the gateway's route, then the default
  // halves; the gateway's first endpoint host, then the control IPv4s.
  const UpResult& r = *out.Result;
  EXPECT_EQ(r.Config.ExitPeer, "dev-gw");
  EXPECT_EQ(r.Config.ExtraRoutes,
            (std::vector<std::string>{"10.50.0.0/16", "0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(r.Config.Bypass,
            (std::vector<std::string>{"203.0.113.50", "198.51.100.10", "198.51.100.11"}));
  EXPECT_EQ(r.Config.Name, "tarvik0");
  EXPECT_EQ(r.Config.ListenPort, 51820);
  EXPECT_FALSE(r.Config.ProvideNAT);
  EXPECT_EQ(r.Peers.size(), 2u);
  EXPECT_EQ(r.Endpoints, std::vector<std::string>{"192.168.1.10:51820"});
}

}  // namespace
}  // namespace quenby
