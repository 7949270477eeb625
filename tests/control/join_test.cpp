/*
 * Tests Join, which checks its options, picks a listen port, decides whether to reuse a stored key
 * pair and device id, registers with the control server and saves the resulting state. The fixture
 * runs a FakeControl with two accounts and one setup key, builds account or setup-key options
 * aimed at a temp dir, and replaces endpoint discovery with a stub that records the port it got.
 * Most tests are tables: each case edits the options or a stored LocalState, queues canned replies
 * when needed, then checks the request the fake recorded, the returned state and the file on disk.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "control/join.h"
#include "control/keys.h"
#include "fake_control.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace quenby {
namespace {

using testing::FakeControl;
using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;

class JoinTest : public ::testing::Test {
 protected:
  // Constructed with nullopt for the port variable, so cases that want an environment port set it
  // themselves.
  JoinTest() : noPortEnv_("TARVIK_LISTEN_PORT", std::nullopt) {
    // alice's password starts with a space and the options use " alice ", so tests show usernames
    // are trimmed while passwords are sent as given.
    server_.AddAccount("alice", " pw", "Alice");
    server_.AddAccount("bob", "pw2");
    server_.AddSetupKey("sk-1");
  }

  JoinOptions Account() {
    JoinOptions o;
    o.StateDir = tmp_.path();
    o.Name = "laptop";
    o.Username = " alice ";
    o.Password = " pw";
    // The trailing slash is there to show the stored ControlURL loses it.
    o.ControlURL = server_.URL() + "/";
    // Returns one endpoint on the given port, so tests can check both the chosen port and the
    // endpoints sent.
    o.Discover = [this](int port) {
      discoveredPort_ = port;
      return std::vector<std::string>{"192.168.1.10:" + std::to_string(port)};
    };
    return o;
  }
  JoinOptions SetupKey() {
    JoinOptions o = Account();
    // With both cleared, the setup key is the only credential.
    o.Username.clear();
    o.Password.clear();
    o.SetupKey = "sk-1";
    return o;
  }

  // A stored state with a sound key pair (or the given keys).
  LocalState Stored(const std::string& user, const std::string& name, int port = 41000) {
    // The stored pair matches, so whether Join reuses it depends only on what each case changes.
    auto kp = GenerateKeyPair();
    LocalState s;
    s.DeviceID = "dev-old";
    s.Name = name;
    s.PrivateKey = kp->PrivateKey;
    s.PublicKey = kp->PublicKey;
    s.VirtualIP = "100.64.0.99";
    s.Username = user;
    s.ListenPort = port;
    s.NetworkID = "net-old";
    s.NetworkName = "old";
    s.NetworkRole = "member";
    s.NetworkPersonal = true;
    return s;
  }
  void Save(LocalState s) { ASSERT_TRUE(SaveState(tmp_.path(), s)); }
  std::string StateText() { return Slurp(StatePath(tmp_.path())); }

  TempDir tmp_;
  FakeControl server_;
  ScopedEnv noPortEnv_;
  int discoveredPort_ = -1;
};

TEST_F(JoinTest, InputCheckTable) {
  struct Case {
    const char* name;
    std::function<void(JoinOptions&)> edit;
    bool ok;
  };
  // Name, username and setup key are trimmed before the check and fail when blank; the password is
  // only tested for being empty. A failed check never contacts the server, which the registration
  // count shows.
  const Case cases[] = {
      {"name of spaces", [](JoinOptions& o) { o.Name = "  "; }, false},
      {"account without password", [](JoinOptions& o) { o.Password = ""; }, false},
      {"password of spaces is a password", [](JoinOptions& o) { o.Password = "  "; }, true},
      {"neither account nor setup key", [](JoinOptions& o) { o.Username = " "; }, false},
      {"setup key of spaces",
       [](JoinOptions& o) {
         o.Username = "";
         o.SetupKey = "  ";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinOptions o = Account();
    c.edit(o);
    int before = server_.Registrations();
    auto r = Join(o);
    if (c.ok) {
      // Reaches the server, which refuses the password.
      ASSERT_FALSE(r);
      // "  " reaches the server and is refused because alice's password is " pw".
      EXPECT_EQ(r.error().text(), "register failed: invalid credentials");
      EXPECT_EQ(server_.Registrations(), before + 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "name and account or setup key required");
      EXPECT_EQ(server_.Registrations(), before);
    }
  }
  // Nothing was saved, so the state file is still absent.
  EXPECT_EQ(StateText(), "<missing>");
}

TEST_F(JoinTest, AccountJoinSendsTheAccountShapeAndStoresTheReply) {
  JoinOptions o = Account();
  o.InviteCode = "  INV-x  ";
  o.NetworkID = "   ";
  o.UsePersonal = true;
  // UseExit is only stored in the state; ProvideExit becomes ExitNode with ExitNodeSet, and
  // Advertise becomes AdvertisedRoutes with RoutesSet.
  o.UseExit = "dev-9";
  o.ProvideExit = true;
  o.Advertise = {"192.168.1.0/24"};
  o.MagicDNS = true;
  auto r = Join(o);
  ASSERT_TRUE(r) << r.error().text();

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RegisterRequest& req = reqs[0];
  EXPECT_EQ(req.Username, "alice");
  EXPECT_EQ(req.Password, " pw");
  EXPECT_EQ(req.InviteCode, "INV-x");
  EXPECT_EQ(req.NetworkID, "");
  EXPECT_TRUE(req.UsePersonal && req.ExitNodeSet && req.ExitNode && req.RoutesSet);
  EXPECT_EQ(req.AdvertisedRoutes, o.Advertise);
  EXPECT_EQ(req.DeviceID, "");
  // No stored state means no device id and the default port, which the stub put into the endpoint.
  EXPECT_EQ(req.Endpoints, std::vector<std::string>{"192.168.1.10:51820"});
  EXPECT_EQ(server_.Paths()[0], "/api/v1/devices/register");

  const LocalState& s = r->State;
  EXPECT_FALSE(r->ReusedKey);
  EXPECT_EQ(s.DeviceID, "dev-1");
  EXPECT_EQ(s.VirtualIP, "100.64.0.1");
  EXPECT_EQ(s.ControlURL, server_.URL());  // trailing slash removed
  EXPECT_EQ(s.Token, "tok-1");
  EXPECT_EQ(s.Username, "alice");
  EXPECT_EQ(s.DisplayName, "Alice");
  EXPECT_EQ(s.NetworkID, "net-alice");
  EXPECT_EQ(s.UseExit, "dev-9");
  EXPECT_TRUE(s.ProvideExit && s.MagicDNS);
  EXPECT_EQ(s.ListenPort, 51820);
  EXPECT_EQ(PublicFromPrivate(s.PrivateKey).value_or(""), s.PublicKey);
  EXPECT_EQ(r->Networks.size(), 1u);
  // The single peer is this device itself, which the fake lists among its owner's devices.
  EXPECT_EQ(r->Peers.size(), 1u);

  auto loaded = LoadState(tmp_.path());
  ASSERT_TRUE(loaded);
  // Re-encoding both shows the file holds exactly the returned state; it is written with mode
  // 0600.
  EXPECT_EQ(EncodeState(*loaded), EncodeState(s));
  EXPECT_EQ(testing::FileMode(StatePath(tmp_.path())), 0600);
}

TEST_F(JoinTest, CreateAccountTakesTheAccountPath) {
  JoinOptions o = Account();
  o.Username = "carol";
  o.CreateAccount = true;
  ASSERT_TRUE(Join(o));
  EXPECT_EQ(server_.Paths()[0], "/api/v1/accounts/register");
}

TEST_F(JoinTest, PortTable) {
  struct Case {
    const char* name;
    int optionPort;
    std::optional<std::string> env;
    int want;
  };
  // Port order: a positive option, else the variable when it parses, else 51820; an option of 0 or
  // -1 defers to the next source.
  const Case cases[] = {
      {"options win", 4000, "5000", 4000},
      {"environment next", 0, "5000", 5000},
      {"then 51820", -1, "junk", 51820},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env("TARVIK_LISTEN_PORT", c.env);
    JoinOptions o = Account();
    o.StateDir = dir.path();
    o.Username = "bob";
    o.Password = "pw2";
    o.ListenPort = c.optionPort;
    auto r = Join(o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->State.ListenPort, c.want);
    EXPECT_EQ(discoveredPort_, c.want);
  }
}

TEST_F(JoinTest, IdentityReuseTable) {
  struct Case {
    const char* name;
    std::function<void(LocalState&)> stored;  // nullptr: no state file
    bool setupKeyMode;
    std::function<void(JoinOptions&)> edit;
    bool reused;
    int port;
  };
  auto none = [](JoinOptions&) {};
  // Reuse in account mode needs the stored username to equal the trimmed username with case and a
  // private key that derives the stored public key; in setup-key mode it needs the same device
  // name instead. A reused identity sends the stored device id and key and keeps the stored port
  // unless it is negative, as 41000 over 5000 and -4 giving 5000 show.
  const Case cases[] = {
      {"no state", nullptr, false, none, false, 51820},
      {"same account", [](LocalState&) {}, false, none, true, 41000},
      {"same account, device renamed", [](LocalState&) {}, false,
       [](JoinOptions& o) { o.Name = "new name"; }, true, 41000},
      {"stored port kept over options", [](LocalState&) {}, false,
       [](JoinOptions& o) { o.ListenPort = 5000; }, true, 41000},
      {"negative stored port: the options' port", [](LocalState& s) { s.ListenPort = -4; },
       false, [](JoinOptions& o) { o.ListenPort = 5000; }, true, 5000},
      {"other account", [](LocalState& s) { s.Username = "bob"; }, false, none, false, 51820},
      {"username compared exactly", [](LocalState& s) { s.Username = "Alice"; }, false, none,
       false, 51820},
      {"key pair does not match",
       [](LocalState& s) { s.PublicKey = GenerateKeyPair()->PublicKey; }, false, none, false,
       51820},
      {"private key of 31 bytes",
       [](LocalState& s) { s.PrivateKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; }, false,
       none, false, 51820},
      {"no private key", [](LocalState& s) { s.PrivateKey = ""; }, false, none, false, 51820},
      {"setup key, same name", [](LocalState& s) { s.Username = ""; }, true, none, true, 41000},
      {"setup key, device renamed", [](LocalState& s) { s.Username = ""; }, true,
       [](JoinOptions& o) { o.Name = "renamed"; }, false, 51820},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LocalState stored = Stored("alice", "laptop");
    // At the fake an unknown device id creates a new row under that id, so no case updates
    // another's device.
    stored.DeviceID = std::string("old: ") + c.name;  // each case its own device
    if (c.stored) {
      c.stored(stored);
      LocalState copy = stored;
      ASSERT_TRUE(SaveState(dir.path(), copy));
    }
    JoinOptions o = c.setupKeyMode ? SetupKey() : Account();
    o.StateDir = dir.path();
    c.edit(o);
    size_t before = server_.Requests().size();
    auto r = Join(o);
    ASSERT_TRUE(r) << r.error().text();
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const RegisterRequest& req = reqs.back();
    EXPECT_EQ(r->ReusedKey, c.reused);
    EXPECT_EQ(req.DeviceID, c.reused ? stored.DeviceID : "");
    EXPECT_EQ(req.PublicKey == stored.PublicKey, c.reused);
    EXPECT_EQ(r->State.PrivateKey == stored.PrivateKey, c.reused);
    EXPECT_EQ(r->State.ListenPort, c.port);
    EXPECT_EQ(discoveredPort_, c.port);
  }
}

TEST_F(JoinTest, AnUnreadableStateIsANewDevice) {
  std::ofstream(StatePath(tmp_.path())) << "{not json";
  auto r = Join(Account());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->ReusedKey);
}

TEST_F(JoinTest, RetryTable) {
  struct Case {
    const char* name;
    bool setupKeyMode;
    bool storedIdentity;
    std::vector<FakeControl::Handler> refusals;
    bool ok;
    int registrations;
    const char* error;
  };
  auto already = FakeControl::ErrorJSON(409, "device already registered");
  // Only a reused account identity refused with "device already registered" gets one retry, with a
  // fresh key pair and no device id; the differently cased text is not retried. A new identity or
  // a setup key is never retried, and a failure leaves the state file bytes as they were.
  const Case cases[] = {
      {"reused identity refused once: one more registration", false, true, {already}, true, 2,
       ""},
      {"refused twice: no second retry", false, true, {already, already}, false, 2,
       "register failed: device already registered"},
      {"other error: no retry", false, true, {FakeControl::ErrorJSON(401, "invalid credentials")},
       false, 1, "register failed: invalid credentials"},
      {"text compared with its case", false, true,
       {FakeControl::ErrorJSON(409, "Already Registered")}, false, 1,
       "register failed: Already Registered"},
      {"new identity refused: no retry", false, false, {already}, false, 1,
       "register failed: device already registered"},
      {"setup key: no retry", true, true, {already}, false, 1,
       "register failed: device already registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LocalState stored = Stored(c.setupKeyMode ? "" : "alice", "laptop");
    if (c.storedIdentity) {
      LocalState copy = stored;
      ASSERT_TRUE(SaveState(dir.path(), copy));
    }
    // Captured even when no file exists, so "unchanged" also covers "still absent".
    std::string before = Slurp(StatePath(dir.path()));
    for (const auto& h : c.refusals) server_.Next(h);
    JoinOptions o = c.setupKeyMode ? SetupKey() : Account();
    o.StateDir = dir.path();
    int startCount = server_.Registrations();
    size_t startReq = server_.Requests().size();

    auto r = Join(o);
    EXPECT_EQ(server_.Registrations() - startCount, c.registrations);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(Slurp(StatePath(dir.path())), before) << "state.json changed";
      continue;
    }
    auto reqs = server_.Requests();
    const RegisterRequest& first = reqs[startReq];
    const RegisterRequest& second = reqs[startReq + 1];
    EXPECT_EQ(first.DeviceID, "dev-old");
    EXPECT_EQ(first.PublicKey, stored.PublicKey);
    EXPECT_EQ(second.DeviceID, "");
    EXPECT_NE(second.PublicKey, stored.PublicKey);
    EXPECT_FALSE(r->ReusedKey);
    // The fresh pair from the retry is both returned and saved; the stored private key is dropped.
    EXPECT_NE(r->State.PrivateKey, stored.PrivateKey);
    EXPECT_EQ(PublicFromPrivate(r->State.PrivateKey).value_or(""), second.PublicKey);
    auto saved = LoadState(dir.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->PrivateKey, r->State.PrivateKey);
  }
}

TEST_F(JoinTest, NewStateFromTheReplyTable) {
  struct Case {
    const char* name;
    bool setupKeyMode;
    std::string reply;
    std::function<void(const LocalState&)> check;
  };
  const std::string device =
      R"("device": {"id": "d-1", "name": "srv-name", "public_key": "PK", "virtual_ip": "100.64.0.5", "display_name": "Dev Display"})";
  // The state is rebuilt from the reply rather than merged into the old one, whose user and
  // network fields all vanish. A user object, even an empty one, sets both Username and
  // DisplayName; without it the trimmed option username and the device's display name are used. In
  // setup-key mode token and user are ignored and the setup key is stored.
  const Case cases[] = {
      {"no user: trimmed username and the device's display name", false, "{" + device + "}",
       [](const LocalState& s) {
         EXPECT_EQ(s.Username, "alice");
         EXPECT_EQ(s.DisplayName, "Dev Display");
         EXPECT_EQ(s.Name, "srv-name");
         EXPECT_EQ(s.PublicKey, "PK");
       }},
      {"user without display name empties it", false,
       "{" + device + R"(, "user": {"username": "Alice2"}})",
       [](const LocalState& s) {
         EXPECT_EQ(s.Username, "Alice2");
         EXPECT_EQ(s.DisplayName, "");
       }},
      {"empty user object empties both", false, "{" + device + R"(, "user": {}})",
       [](const LocalState& s) {
         EXPECT_EQ(s.Username, "");
         EXPECT_EQ(s.DisplayName, "");
       }},
      {"no network: the old network fields are gone", false, "{" + device + "}",
       [](const LocalState& s) {
         EXPECT_EQ(s.NetworkID, "");
         EXPECT_EQ(s.NetworkName, "");
         EXPECT_EQ(s.NetworkRole, "");
         EXPECT_FALSE(s.NetworkPersonal);
       }},
      {"network copied", false,
       "{" + device +
           R"(, "network": {"id": "n2", "name": "N", "role": "member", "personal": false}})",
       [](const LocalState& s) {
         EXPECT_EQ(s.NetworkID, "n2");
         EXPECT_EQ(s.NetworkRole, "member");
       }},
      {"relay, cidr and token", false,
       "{" + device + R"(, "relay": "r:1", "cidr": "100.64.0.0/24", "token": "T"})",
       [](const LocalState& s) {
         EXPECT_EQ(s.RelayURL, "r:1");
         EXPECT_EQ(s.CIDR, "100.64.0.0/24");
         EXPECT_EQ(s.Token, "T");
       }},
      {"setup key: no token or account, whatever the reply says", true,
       "{" + device + R"(, "token": "T", "user": {"username": "u", "display_name": "D"}})",
       [](const LocalState& s) {
         EXPECT_EQ(s.SetupKey, "sk-1");
         EXPECT_EQ(s.Token, "");
         EXPECT_EQ(s.Username, "");
         EXPECT_EQ(s.DisplayName, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LocalState old = Stored("someone-else", "x");
    ASSERT_TRUE(SaveState(dir.path(), old));
    server_.Next(FakeControl::Reply(200, c.reply));
    JoinOptions o = c.setupKeyMode ? SetupKey() : Account();
    o.StateDir = dir.path();
    auto r = Join(o);
    ASSERT_TRUE(r) << r.error().text();
    c.check(r->State);
    auto saved = LoadState(dir.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(EncodeState(*saved), EncodeState(r->State));
  }
}

TEST_F(JoinTest, AccountModeNeverStoresASetupKey) {
  JoinOptions o = Account();
  // In account mode the setup key is dropped from both the request and the saved state.
  o.SetupKey = "sk-1";
  auto r = Join(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State.SetupKey, "");
  EXPECT_EQ(server_.Requests()[0].SetupKey, "");
}

TEST_F(JoinTest, BadRepliesLeaveStateJsonUntouched) {
  struct Case {
    const char* name;
    FakeControl::Handler reply;
    const char* errorHas;
  };
  // Every error is prefixed "register failed: " and carries the client's text; the state file
  // stays byte for byte as it was.
  const Case cases[] = {
      {"wrong JSON type", FakeControl::Reply(200, R"({"device": []})"), "device"},
      {"truncated", FakeControl::Reply(200, R"({"device": {"id": )"),
       "unexpected end of JSON input"},
      {"time not RFC 3339",
       FakeControl::Reply(200, R"({"device": {"created_at": "2024-05-01 10:00"}})"),
       "created_at"},
      {"10 MB of garbage", FakeControl::Reply(200, std::string(10 << 20, '#')),
       "invalid character '#'"},
      {"proxy page", FakeControl::Reply(502, "<html>bad gateway</html>", "text/html"),
       "502 Bad Gateway: <html>bad gateway</html>"},
  };
  LocalState old = Stored("alice", "laptop");
  Save(old);
  std::string before = StateText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Next(c.reply);
    auto r = Join(Account());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("register failed: ")) << r.error().text();
    EXPECT_NE(r.error().text().find(c.errorHas), std::string::npos) << r.error().text();
    EXPECT_EQ(StateText(), before);
  }
}

TEST_F(JoinTest, ASaveFailureIsReturnedUnchanged) {
  // StateDir points at a regular file, so saving fails with ENOTDIR; the count of 1 shows saving
  // comes after registration.
  std::string blocker = tmp_ / "file";
  std::ofstream(blocker) << "x";
  JoinOptions o = Account();
  o.StateDir = blocker;
  auto r = Join(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasErrno(ENOTDIR)) << r.error().text();
  EXPECT_EQ(server_.Registrations(), 1);  // the server already took it
}

TEST_F(JoinTest, ApplyNetworkOnlyWithANetwork) {
  LocalState s;
  s.NetworkID = "keep";
  // A reply without a network clears these fields in the reply table above, so that clearing does
  // not come from applyNetwork, which leaves them alone when given nullopt.
  applyNetwork(s, std::nullopt);
  EXPECT_EQ(s.NetworkID, "keep");
  applyNetwork(s, NetworkInfo{"n", "N", "owner", true, true});
  EXPECT_EQ(s.NetworkID, "n");
  EXPECT_EQ(s.NetworkName, "N");
  EXPECT_EQ(s.NetworkRole, "owner");
  EXPECT_TRUE(s.NetworkPersonal);
}

}  // namespace
}  // namespace quenby
