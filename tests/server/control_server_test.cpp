// The control server through real HTTP on a loopback port. Every password
// check costs an Argon2id run (64 MiB, a fraction of a second), so the cases
// sign in with passwords only where that is the point and use tokens and
// setup keys elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <set>
#include <thread>

#include "harness.h"

namespace quenby::server {
namespace {

using testing::IsHex;
using testing::NewKey;
using testing::ServerHarness;

// Password sign-in. Both Set flags are on, so the device publishes "no exit node, no routes". With
// create set, the harness posts to the accounts path instead of the devices path.
RegisterRequest AccountJoin(const std::string& user, const std::string& password,
                            const std::string& key, bool create = false) {
  RegisterRequest r;
  r.Username = user;
  r.Password = password;
  r.CreateAccount = create;
  r.Name = user + "-pc";
  r.PublicKey = key;
  r.Endpoints = {"192.0.2.10:51820"};
  r.ExitNodeSet = true;
  r.RoutesSet = true;
  return r;
}

// A token re-sync that repeats the device's current name, key, endpoints and offers, so the server
// should change nothing but the last-seen time.
RegisterRequest Resync(const RegisterResponse& from) {
  RegisterRequest r;
  r.Token = from.Token;
  r.Name = from.Device.Name;
  r.PublicKey = from.Device.PublicKey;
  r.DeviceID = from.Device.ID;
  r.Endpoints = from.Device.Endpoints;
  r.ExitNodeSet = true;
  r.ExitNode = from.Device.ExitNode;
  r.RoutesSet = true;
  r.AdvertisedRoutes = from.Device.Routes;
  return r;
}

// A setup-key join without Set flags, so any exit node or routes in it are not published.
RegisterRequest KeyJoin(const std::string& setupKey, const std::string& name,
                        const std::string& key) {
  RegisterRequest r;
  r.SetupKey = setupKey;
  r.Name = name;
  r.PublicKey = key;
  r.Endpoints = {"198.51.100.7:41641"};
  return r;
}

// Keeps the server's order, since tests compare these lists element by element.
std::vector<std::string> PeerIDs(const RegisterResponse& r) {
  std::vector<std::string> ids;
  for (const auto& p : r.Peers) ids.push_back(p.ID);
  return ids;
}

// Points into r.Peers, so it is valid only while r lives and is unchanged.
const Peer* FindPeer(const RegisterResponse& r, const std::string& id) {
  for (const auto& p : r.Peers) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// "POST /api/v1/devices/register 200 3.2ms": method, path, status, duration.
bool IsRequestLine(const std::string& line) {
  // Four fields are extracted, then a fifth read must fail. "!in" catches lines with fewer than
  // four words, and a successful extra read catches lines with more.
  std::istringstream in(line);
  std::string method, path, status, duration, extra;
  in >> method >> path >> status >> duration;
  if (!in || (in >> extra)) return false;
  // For example, "POST /api/v1/devices/register 200 3.2ms" passes. "ms" alone fails the length
  // check, and "200 3s" fails the suffix check.
  return (method == "GET" || method == "POST") && path.starts_with("/") && status.size() == 3 &&
         status.find_first_not_of("0123456789") == std::string::npos &&
         duration.ends_with("ms") && duration.size() > 2 &&
         duration.find_first_not_of("0123456789.ms") == std::string::npos;
}

class ControlServer : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body if the server cannot start.
  void SetUp() override { ASSERT_TRUE(h_.Start()); }

  // An empty account makes a key that is not bound to any account. On failure the test is marked
  // failed and "" is returned, so later calls fail visibly.
  std::string SetupKey(std::string_view account = "") {
    auto key = h_.control().CreateSetupKey(account);
    EXPECT_TRUE(key) << (key ? "" : key.error().text());
    return key ? *key : "";
  }
  // On 200, returns the invite code. Otherwise returns the status and the JSON error text, falling
  // back to the raw body when the reply is not an error object.
  std::pair<int, std::string> Invite(const std::string& body) {
    auto r = h_.Post("/api/v1/networks/invite", body);
    if (r.status == 200) {
      auto inv = json::Decode<InviteResponse>(r.body);
      return {200, inv ? inv->InviteCode : ""};
    }
    auto e = json::Decode<ErrorBody>(r.body);
    return {r.status, e ? e->Error : r.body};
  }

  ServerHarness h_;
};

TEST_F(ControlServer, AccountSignInTokensAndQuietLog) {
  const std::string password = "correct horse 电池";
  const std::string key = NewKey();
  // Creating an account gives its first device a personal network that it owns, along with the
  // first address.
  auto created = h_.Register(AccountJoin("alice", password, key, /*create=*/true));
  const Device& d = created.Device;
  EXPECT_EQ(d.VirtualIP, "100.64.0.1");
  EXPECT_EQ(d.Name, "alice-pc");
  EXPECT_EQ(d.PublicKey, key);
  EXPECT_FALSE(d.ID.empty());
  EXPECT_EQ(d.Owner, "alice");
  EXPECT_TRUE(IsHex(created.Token, 64)) << created.Token;
  ASSERT_TRUE(created.User);
  EXPECT_EQ(created.User->Username, "alice");
  ASSERT_TRUE(created.Network);
  EXPECT_EQ(created.Network->Role, "owner");
  EXPECT_TRUE(created.Network->Personal);
  ASSERT_EQ(created.Networks.size(), 1u);
  EXPECT_TRUE(created.Networks[0].Current);
  EXPECT_EQ(created.CIDR, "100.64.0.0/24");
  EXPECT_EQ(PeerIDs(created), std::vector<std::string>{d.ID});

  // Signing in again: same device, a new token; wrong password and unknown
  // names are refused alike.
  EXPECT_EQ(h_.Refused(AccountJoin("alice", "wrong", key, true)),
            std::make_pair(401, std::string("invalid credentials")));
  EXPECT_EQ(h_.Refused(AccountJoin("nobody", password, NewKey())),
            std::make_pair(401, std::string("invalid credentials")));
  auto login = AccountJoin("alice", password, key);
  // The same key and DeviceID sign the existing device back in, so no new device or address is
  // made.
  login.DeviceID = d.ID;
  auto second = h_.Register(login);
  EXPECT_EQ(second.Device.ID, d.ID);
  EXPECT_EQ(second.Device.VirtualIP, d.VirtualIP);
  EXPECT_NE(second.Token, created.Token);

  // The replaced token lasts one more rotation.
  EXPECT_EQ(h_.Register(Resync(created)).Device.ID, d.ID);
  auto third = h_.Register(login);
  EXPECT_EQ(h_.Refused(Resync(created)), std::make_pair(401, std::string("invalid token")));
  EXPECT_EQ(h_.Register(Resync(second)).Device.ID, d.ID);

  // A re-sync by token: the token comes back, last_seen_at moves on.
  h_.clock().Advance(30);
  auto synced = h_.Register(Resync(third));
  EXPECT_EQ(synced.Token, third.Token);
  EXPECT_EQ(synced.Device.CreatedAt, d.CreatedAt);
  EXPECT_EQ(synced.Device.LastSeenAt.unixSeconds, d.LastSeenAt.unixSeconds + 30);
  ASSERT_EQ(synced.Peers.size(), 1u);
  EXPECT_EQ(synced.Peers[0].LastSeenAt, synced.Device.LastSeenAt);

  RegisterRequest forged = Resync(third);
  // Sixty-four 'a' characters are well-formed hex but were never issued, so the refusal comes from
  // the lookup, not from the format.
  forged.Token = std::string(64, 'a');
  EXPECT_EQ(h_.Refused(forged), std::make_pair(401, std::string("invalid token")));

  // One line per request, and no secret in any of them. A line is written
  // after its reply; stopping waits for the last.
  h_.Stop();
  auto log = h_.Log();
  EXPECT_EQ(log.size(), 10u);
  for (const auto& l : log) {
    EXPECT_TRUE(IsRequestLine(l)) << l;
    // Even the public key is checked, so no request body field leaks into the log.
    for (const std::string& secret : {password, created.Token, second.Token, third.Token, key}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
}

TEST_F(ControlServer, RegistrationPage) {
  auto page = h_.Get("/register/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form method=\"post\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"username\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
  EXPECT_NE(page.body.find("注册"), std::string::npos);
  // No "http" anywhere in the page means no absolute URLs to outside resources.
  EXPECT_EQ(page.body.find("http"), std::string::npos) << "no outside resources";
  EXPECT_EQ(page.body.find("src="), std::string::npos);

  const std::string form = "application/x-www-form-urlencoded";
  // The form decodes "li%3Cb%3E" to "li<b>" and "p%26w+1" to "p&w 1". The reply must echo the name
  // HTML-escaped, never raw.
  auto created = h_.Post("/register/", "username=li%3Cb%3E&password=p%26w+1", form);
  EXPECT_EQ(created.status, 201);
  EXPECT_NE(created.body.find("li&lt;b&gt;"), std::string::npos);
  EXPECT_EQ(created.body.find("li<b>"), std::string::npos);

  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"username=+li%3Cb%3E+&password=other", 409},  // trimmed like the devices do
      {"username=&password=x", 400},
      {"username=" + std::string(65, 'x') + "&password=x", 400},
      {"username=a%0Ab&password=x", 400},
      {"username=bob&password=", 400},
      {"password=x", 400},
  };
  for (const auto& c : cases) {
    auto r = h_.Post("/register/", c.body, form);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find("<form"), std::string::npos) << "the form comes back";
  }
  // A JSON body sent to the form path is refused with 400.
  EXPECT_EQ(h_.Post("/register/", R"({"username":"bob","password":"x"})").status, 400);

  // The account signs in from a device with the form's password, decoded.
  auto joined = h_.Register(AccountJoin("li<b>", "p&w 1", NewKey()));
  EXPECT_EQ(joined.User->Username, "li<b>");

  // The device API's own account creation checks the same way.
  EXPECT_EQ(h_.Refused(AccountJoin(" bob", "x", NewKey(), true)).first, 400);
  EXPECT_EQ(h_.Refused(AccountJoin("bob", "", NewKey(), true)),
            std::make_pair(400, std::string("password is required")));
}

TEST_F(ControlServer, SetupKeyDevices) {
  const std::string key = SetupKey();
  ASSERT_TRUE(IsHex(key, 64)) << key;
  auto one = h_.Register(KeyJoin(key, "sensor-1", NewKey()));
  auto two = h_.Register(KeyJoin(key, "sensor-2", NewKey()));
  // Setup-key devices get no token and no account. They share one non-personal network as members,
  // listed in join order.
  EXPECT_TRUE(one.Token.empty());
  EXPECT_FALSE(one.User);
  ASSERT_TRUE(two.Network);
  EXPECT_EQ(two.Network->Role, "member");
  EXPECT_FALSE(two.Network->Personal);
  EXPECT_EQ(two.Network->ID, one.Network->ID);
  EXPECT_EQ(PeerIDs(two), (std::vector<std::string>{one.Device.ID, two.Device.ID}));

  // The same device under a new name and key keeps its address.
  auto again = KeyJoin(key, "sensor-1b", NewKey());
  // Re-registering with the same DeviceID but a new name and key updates the existing record in
  // place.
  again.DeviceID = one.Device.ID;
  auto renamed = h_.Register(again);
  EXPECT_EQ(renamed.Device.ID, one.Device.ID);
  EXPECT_EQ(renamed.Device.VirtualIP, one.Device.VirtualIP);
  EXPECT_EQ(renamed.Device.Name, "sensor-1b");
  EXPECT_EQ(renamed.Device.PublicKey, again.PublicKey);

  EXPECT_EQ(h_.Refused(KeyJoin(std::string(64, '0'), "x", NewKey())),
            std::make_pair(401, std::string("invalid setup key")));
  // A key cannot be bound to an account that does not exist.
  EXPECT_FALSE(h_.control().CreateSetupKey("nobody"));

  // A key bound to an account puts its devices into that account's network.
  auto alice = h_.Register(AccountJoin("alice", "pw", NewKey(), true));
  auto bound = h_.Register(KeyJoin(SetupKey("alice"), "printer", NewKey()));
  EXPECT_EQ(bound.Network->ID, alice.Network->ID);
  auto seen = h_.Register(Resync(alice));
  const Peer* printer = FindPeer(seen, bound.Device.ID);
  ASSERT_NE(printer, nullptr);
  // A setup-key device in an account's network carries no account name, and devices from the
  // unbound key's network are not visible.
  EXPECT_EQ(printer->Account, "");
  EXPECT_EQ(FindPeer(seen, one.Device.ID), nullptr);
}

TEST_F(ControlServer, InviteAndBackToPersonalNetwork) {
  auto alice = h_.Register(AccountJoin("alice", "pw-a", NewKey(), true));
  auto bob = h_.Register(AccountJoin("bob", "pw-b", NewKey(), true));
  ASSERT_NE(alice.Network->ID, bob.Network->ID);

  // Each invite call mints a new 16-hex-digit code for the caller's current network.
  auto [status, code] = Invite(json::Encode(InviteRequest{alice.Token}));
  ASSERT_EQ(status, 200) << code;
  EXPECT_TRUE(IsHex(code, 16)) << code;
  auto raw = h_.Post("/api/v1/networks/invite", json::Encode(InviteRequest{alice.Token}));
  auto second = json::Decode<InviteResponse>(raw.body);
  ASSERT_TRUE(second && second->Network);
  EXPECT_NE(second->InviteCode, code);
  EXPECT_EQ(second->Network->ID, alice.Network->ID);
  EXPECT_EQ(second->Network->Role, "owner");
  // A missing token is refused like a wrong one, while unparsable JSON gets 400.
  EXPECT_EQ(Invite(R"({"token":"nope"})"), std::make_pair(401, std::string("invalid token")));
  EXPECT_EQ(Invite("{}"), std::make_pair(401, std::string("invalid token")));
  EXPECT_EQ(Invite("{"), std::make_pair(400, std::string("bad request")));

  // Bob's sign-in with the code moves his device into Alice's network.
  auto join = AccountJoin("bob", "pw-b", bob.Device.PublicKey);
  join.DeviceID = bob.Device.ID;
  join.InviteCode = code;
  auto moved = h_.Register(join);
  EXPECT_EQ(moved.Device.ID, bob.Device.ID);
  EXPECT_EQ(moved.Device.VirtualIP, bob.Device.VirtualIP);
  EXPECT_EQ(moved.Network->ID, alice.Network->ID);
  EXPECT_EQ(moved.Network->Role, "member");
  EXPECT_FALSE(moved.Network->Personal);
  EXPECT_EQ(PeerIDs(moved), (std::vector<std::string>{alice.Device.ID, bob.Device.ID}));
  // The list holds Bob's personal network first, not current, followed by Alice's network, which
  // is current.
  ASSERT_EQ(moved.Networks.size(), 2u);
  EXPECT_EQ(moved.Networks[0].ID, bob.Network->ID);
  EXPECT_TRUE(moved.Networks[0].Personal);
  EXPECT_FALSE(moved.Networks[0].Current);
  EXPECT_TRUE(moved.Networks[1].Current);

  auto aliceView = h_.Register(Resync(alice));
  const Peer* b = FindPeer(aliceView, bob.Device.ID);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Account, "bob");
  EXPECT_EQ(b->DisplayName, "bob");

  // A re-sync leaves the device where it is.
  EXPECT_EQ(h_.Register(Resync(moved)).Network->ID, alice.Network->ID);

  auto home = Resync(moved);
  // UsePersonal returns the device to its own network. Each side then sees only its own device.
  home.UsePersonal = true;
  auto back = h_.Register(home);
  EXPECT_EQ(back.Network->ID, bob.Network->ID);
  EXPECT_EQ(back.Network->Role, "owner");
  EXPECT_EQ(PeerIDs(back), std::vector<std::string>{bob.Device.ID});
  EXPECT_EQ(PeerIDs(h_.Register(Resync(alice))), std::vector<std::string>{alice.Device.ID});

  // Bob is a member now and may pick Alice's network by its id; the code also
  // works typed in capitals.
  auto pick = Resync(moved);
  pick.NetworkID = alice.Network->ID;
  EXPECT_EQ(h_.Register(pick).Network->ID, alice.Network->ID);
  auto upper = Resync(moved);
  upper.UsePersonal = true;
  // The device first goes home, so the next call can only land in Alice's network through the
  // upper-cased code.
  h_.Register(upper);
  upper.UsePersonal = false;
  // Casting through unsigned char keeps std::toupper defined for every byte value.
  for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.InviteCode = code;
  EXPECT_EQ(h_.Register(upper).Network->ID, alice.Network->ID);

  auto unknown = Resync(moved);
  unknown.NetworkID = "0000000000000000";
  EXPECT_EQ(h_.Refused(unknown), std::make_pair(404, std::string("unknown network")));
  auto stranger = Resync(alice);
  // A network the account never joined gets the same 404 as one that does not exist.
  stranger.NetworkID = bob.Network->ID;  // Alice never joined Bob's network
  EXPECT_EQ(h_.Refused(stranger), std::make_pair(404, std::string("unknown network")));
  auto badCode = Resync(moved);
  badCode.InviteCode = "ffffffffffffffff";
  EXPECT_EQ(h_.Refused(badCode), std::make_pair(404, std::string("unknown invite code")));
}

TEST_F(ControlServer, AlreadyRegistered) {
  // All six attempts below must get this same refusal.
  const std::pair<int, std::string> refused{409, "already registered"};
  const std::string k1 = SetupKey(), k2 = SetupKey();
  auto d1 = h_.Register(KeyJoin(k1, "one", NewKey()));
  auto d2 = h_.Register(KeyJoin(k2, "two", NewKey()));

  // An existing key with an unknown DeviceID is refused rather than registered as a new device.
  auto unknownID = KeyJoin(k1, "one", d1.Device.PublicKey);
  unknownID.DeviceID = "feedfacefeedface";
  EXPECT_EQ(h_.Refused(unknownID), refused);

  auto othersID = KeyJoin(k1, "two", NewKey());
  othersID.DeviceID = d2.Device.ID;
  EXPECT_EQ(h_.Refused(othersID), refused);

  // Another device's public key is refused both with no DeviceID and under this device's own ID.
  EXPECT_EQ(h_.Refused(KeyJoin(k1, "copy", d2.Device.PublicKey)), refused);
  auto takeKey = KeyJoin(k1, "one", d2.Device.PublicKey);
  takeKey.DeviceID = d1.Device.ID;
  EXPECT_EQ(h_.Refused(takeKey), refused);

  auto alice = h_.Register(AccountJoin("alice", "pw", NewKey(), true));
  auto viaToken = Resync(alice);
  viaToken.DeviceID = d1.Device.ID;
  // Neither a token nor a password lets an account take over a setup-key device.
  EXPECT_EQ(h_.Refused(viaToken), refused);
  auto viaPassword = AccountJoin("alice", "pw", NewKey());
  viaPassword.DeviceID = d1.Device.ID;
  EXPECT_EQ(h_.Refused(viaPassword), refused);

  // Nothing of the refused calls stuck.
  auto d1again = KeyJoin(k1, "one", d1.Device.PublicKey);
  d1again.DeviceID = d1.Device.ID;
  auto ok = h_.Register(d1again);
  EXPECT_EQ(ok.Device.VirtualIP, d1.Device.VirtualIP);
  EXPECT_EQ(PeerIDs(ok), std::vector<std::string>{d1.Device.ID});
}

TEST_F(ControlServer, AddressesUntilTheNetworkIsFull) {
  const std::string key = SetupKey();
  RegisterResponse last;
  // Addresses go out in order, .1 through .254. ASSERT stops at the first gap or repeat.
  for (int i = 1; i <= 254; ++i) {
    last = h_.Register(KeyJoin(key, Format("d%d", i), NewKey()));
    ASSERT_EQ(last.Device.VirtualIP, Format("100.64.0.%d", i));
  }
  ASSERT_EQ(last.Peers.size(), 254u);
  for (size_t i = 0; i < last.Peers.size(); ++i) {
    EXPECT_EQ(last.Peers[i].VirtualIP, Format("100.64.0.%d", static_cast<int>(i + 1)));
  }
  // The 255th device is refused with 409, yet an existing device still re-registers at its
  // address.
  EXPECT_EQ(h_.Refused(KeyJoin(key, "one too many", NewKey())),
            std::make_pair(409, std::string("network full")));
  auto existing = KeyJoin(key, "d254", last.Device.PublicKey);
  existing.DeviceID = last.Device.ID;
  EXPECT_EQ(h_.Register(existing).Device.VirtualIP, "100.64.0.254");
}

TEST_F(ControlServer, ConcurrentRegistrationsGetDistinctAddresses) {
  const std::string key = SetupKey();
  // Thirty-two joins in parallel. Each h_.Post makes its own client, so threads share no
  // connection.
  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = h_.Post("/api/v1/devices/register",
                           json::Encode(KeyJoin(key, Format("t%d-%d", t, i), NewKey())));
          auto out = json::Decode<RegisterResponse>(r.body);
          got[t].push_back(r.status == 200 && out ? out->Device.VirtualIP : "failed");
        }
      });
    }
  }
  std::set<std::string> addresses;
  for (const auto& g : got) addresses.insert(g.begin(), g.end());
  EXPECT_EQ(addresses.count("failed"), 0u);
  // Thirty-two distinct entries, with no "failed" among them, means every join succeeded with a
  // unique address.
  EXPECT_EQ(addresses.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(ControlServer, PeersCarryWhatEachDevicePublished) {
  const std::string key = SetupKey();
  // Offers without their _set flags are not published.
  auto first = KeyJoin(key, "router", NewKey());
  first.ExitNode = true;
  first.AdvertisedRoutes = {"192.168.1.0/24"};
  auto router = h_.Register(first);
  EXPECT_FALSE(router.Device.ExitNode);
  EXPECT_TRUE(router.Device.Routes.empty());

  // The second call has DeviceID and both flags set, so the offers are published, along with an
  // IPv6 endpoint.
  first.DeviceID = router.Device.ID;
  first.ExitNodeSet = true;
  first.RoutesSet = true;
  first.Endpoints = {"203.0.113.5:51820", "[2001:db8::5]:51820"};
  h_.Register(first);

  // The router was last seen 100 seconds before the viewer joins, so its last_seen_at trails the
  // clock by exactly 100.
  h_.clock().Advance(100);
  auto viewer = h_.Register(KeyJoin(key, "laptop", NewKey()));
  const Peer* p = FindPeer(viewer, router.Device.ID);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Name, "router");
  EXPECT_EQ(p->PublicKey, first.PublicKey);
  EXPECT_EQ(p->VirtualIP, router.Device.VirtualIP);
  EXPECT_EQ(p->Endpoints, first.Endpoints);
  EXPECT_TRUE(p->ExitNode);
  EXPECT_EQ(p->Routes, std::vector<std::string>{"192.168.1.0/24"});
  EXPECT_EQ(p->LastSeenAt.unixSeconds, h_.clock().Seconds() - 100);
  const Peer* self = FindPeer(viewer, viewer.Device.ID);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->LastSeenAt.unixSeconds, h_.clock().Seconds());

  // The raw reply carries every key the devices read.
  auto raw = h_.Post("/api/v1/devices/register", json::Encode(first));
  for (const char* k : {"\"id\"", "\"name\"", "\"public_key\"", "\"virtual_ip\"", "\"endpoints\"",
                        "\"last_seen_at\"", "\"exit_node\":true", "\"routes\""}) {
    EXPECT_NE(raw.body.find(k), std::string::npos) << k;
  }

  // Without a flag the stored offer stays; with it an empty list clears.
  first.ExitNodeSet = false;
  first.ExitNode = false;
  first.AdvertisedRoutes.clear();
  auto kept = h_.Register(first);
  EXPECT_TRUE(kept.Device.ExitNode);
  EXPECT_TRUE(kept.Device.Routes.empty());
  EXPECT_TRUE(kept.Device.Endpoints == first.Endpoints);
}

TEST_F(ControlServer, RefusesBadRequests) {
  const std::string key = NewKey();
  // The setup key "whatever" was never issued. A 400 in the cases below shows the field checks run
  // before the credentials are checked.
  auto valid = [&] { return KeyJoin("whatever", "pc", key); };
  auto with = [&](auto change) {
    RegisterRequest r = valid();
    change(r);
    return json::Encode(r);
  };
  struct Case {
    std::string what, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", "/api/v1/devices/register", "{bad", 400, "bad request"},
      {"empty body", "/api/v1/devices/register", "", 400, "bad request"},
      {"array", "/api/v1/accounts/register", "[]", 400, "bad request"},
      {"wrong type", "/api/v1/devices/register", R"({"name":5})", 400, "bad request"},
      {"bad key", "/api/v1/devices/register",
       with([](RegisterRequest& r) { r.PublicKey = "AAAA"; }), 400,
       "public key is not 32 bytes of base64"},
      {"bad route", "/api/v1/accounts/register",
       with([](RegisterRequest& r) { r.AdvertisedRoutes = {"10.0.0.0/40"}; }), 400,
       "route \"10.0.0.0/40\" is not an IPv4 CIDR"},
      {"17 endpoints", "/api/v1/devices/register",
       with([](RegisterRequest& r) { r.Endpoints.assign(17, "192.0.2.1:1"); }), 400,
       "more than 16 endpoints"},
      {"17 routes", "/api/v1/devices/register",
       with([](RegisterRequest& r) { r.AdvertisedRoutes.assign(17, "10.0.0.0/8"); }), 400,
       "more than 16 routes"},
      {"long name", "/api/v1/devices/register",
       with([](RegisterRequest& r) { r.Name = std::string(65, 'n'); }), 400,
       "device name is longer than 64 bytes"},
      {"no credentials", "/api/v1/devices/register",
       with([](RegisterRequest& r) { r.SetupKey.clear(); }), 401, "invalid credentials"},
      {"too large", "/api/v1/devices/register",
       with([](RegisterRequest& r) { r.Name = std::string(70000, 'n'); }), 413,
       "request body too large"},
      {"invite too large", "/api/v1/networks/invite", std::string(65537, ' '), 413,
       "request body too large"},
      {"unknown path", "/api/v1/devices", "{}", 404, "not found"},
  };
  // The 70000-byte name gets 413, not the long-name 400, so the body size limit is checked before
  // the fields are.
  for (const auto& c : cases) {
    auto r = h_.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    auto e = json::Decode<ErrorBody>(r.body);
    ASSERT_TRUE(e) << c.what << ": " << r.body;
    EXPECT_EQ(e->Error, c.error) << c.what;
  }
  // A GET on a POST-only path gets 405 with exactly this JSON body.
  auto get = h_.Get("/api/v1/devices/register");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, R"({"error":"method not allowed"})");
}

TEST_F(ControlServer, RestartKeepsDevicesAndTokens) {
  auto alice = h_.Register(AccountJoin("alice", "pw", NewKey(), true));
  const std::string key = SetupKey();
  auto sensor = h_.Register(KeyJoin(key, "sensor", NewKey()));

  // Restart reopens the same database file, so tokens, devices and networks must all come back.
  ASSERT_TRUE(h_.Restart());
  auto synced = h_.Register(Resync(alice));
  EXPECT_EQ(synced.Device.ID, alice.Device.ID);
  EXPECT_EQ(synced.Device.VirtualIP, alice.Device.VirtualIP);
  EXPECT_EQ(synced.Device.CreatedAt, alice.Device.CreatedAt);
  EXPECT_EQ(synced.Network->ID, alice.Network->ID);

  auto again = KeyJoin(key, "sensor", sensor.Device.PublicKey);
  again.DeviceID = sensor.Device.ID;
  EXPECT_EQ(h_.Register(again).Device.VirtualIP, sensor.Device.VirtualIP);
  EXPECT_EQ(h_.Register(KeyJoin(key, "new", NewKey())).Device.VirtualIP, "100.64.0.3");

  struct stat st;
  // The database file must be readable and writable by its owner only.
  ASSERT_EQ(::stat(h_.db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quenby::server
