/*
 * Checks how peer records become status views and device rows, and how the runtime snapshot is
 * built from them. kNow, MakePeer and the SnapshotTest clock all use the same seconds value, so a
 * peer's "seconds ago" lines up exactly with the 90-second online limit these tests check.
 * SnapshotTest ties a runtime to a temp directory, a fake clock and a fake backend. The account
 * file written into that directory decides whether sync joins at all. Sync has to run before a
 * snapshot shows any logged-in data.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "fakes.h"
#include "support/files.h"
#include "runtime/account.h"
#include "runtime/runtime.h"
#include "runtime/status.h"

namespace quenby {
namespace {

using std::chrono::seconds;
using testing::FakeBackend;
using testing::FakeClock;
using testing::FakeTransfer;
using testing::TempDir;

// The instant handed to the view builders; MakePeer subtracts ages from this same seconds value.
const auto kNow = std::chrono::system_clock::time_point(seconds(1714557600));  // 05-01 10:00 UTC

// ID is built as "id-" plus the name, so an empty name gives "id-". A nullopt age leaves
// LastSeenAt unset (never seen), and a negative age puts it after kNow.
Peer MakePeer(std::string name, std::string ip, std::optional<int> secondsAgo) {
  Peer p;
  p.ID = "id-" + name;
  p.Name = std::move(name);
  p.VirtualIP = std::move(ip);
  // Example: secondsAgo 30 sets LastSeenAt 30 s before kNow; -600 sets it 600 s after.
  if (secondsAgo) p.LastSeenAt = Time::FromUnix(1714557600 - *secondsAgo);
  return p;
}

// Both texts present and different gives display then account in full-width parentheses. Equal
// texts appear once. A whitespace-only display falls back to the account. Display is trimmed but
// the account keeps its spaces. Two empty inputs give empty.
TEST(PeerAccount, Table) {
  struct Case {
    std::string display, account, want;
  } cases[] = {
      {"Alice", "alice", "Alice（alice）"},
      {"alice", "alice", "alice"},
      {"  ", "alice", "alice"},
      {" Alice ", "", "Alice"},
      {"", " bob ", " bob "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Peer p;
    p.DisplayName = c.display;
    p.Account = c.account;
    // Streams both inputs so a failing row can be told apart.
    EXPECT_EQ(peerAccount(p), c.want) << c.display << "/" << c.account;
  }
}

// Seven peers go in and five come out: the one holding the own address and the one with no virtual
// IP are dropped.
TEST(PeerViews, StatusEndpointAndSkips) {
  Peer direct = MakePeer("a", "100.64.0.3", 30);
  direct.Endpoints = {"198.51.100.7:51820", "10.0.0.2:51820"};
  Peer owned = MakePeer("", "100.64.0.4", 90);
  owned.Account = "bob";
  owned.Endpoints = {"[2001:db8::1]:51820"};
  Peer stale = MakePeer("c", "100.64.0.5", 91);
  stale.DisplayName = "Carol";
  Peer never = MakePeer("d", "100.64.0.6", std::nullopt);
  Peer future = MakePeer("e", "100.64.0.7", -600);
  Peer self = MakePeer("me", "100.64.0.2", 1);
  Peer noAddr = MakePeer("x", "", 1);

  auto views =
      fnosPeerViews({direct, owned, stale, never, future, self, noAddr}, "100.64.0.2", kNow);
  ASSERT_EQ(views.size(), 5u);
  // 30 s and 90 s ago count as online and 91 s as offline. Never seen gets its own joined status.
  // A last-seen time in the future counts as online. An empty name shows a placeholder. Endpoint
  // joins peerAccount's text and the first endpoint with " · ", so Carol with no endpoints shows
  // just her display name.
  struct Want {
    std::string name, ip, status;
    bool online;
    std::string endpoint;
  } want[] = {
      {"a", "100.64.0.3", "在线", true, "直连 198.51.100.7:51820"},
      {"未命名", "100.64.0.4", "在线", true, "bob · 直连 [2001:db8::1]:51820"},
      {"c", "100.64.0.5", "离线", false, "Carol"},
      {"d", "100.64.0.6", "已加入", false, ""},
      {"e", "100.64.0.7", "在线", true, ""},
  };
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].Name, want[i].name);
    EXPECT_EQ(views[i].VirtualIP, want[i].ip);
    EXPECT_EQ(views[i].Status, want[i].status) << want[i].name;
    EXPECT_EQ(views[i].Online, want[i].online) << want[i].name;
    EXPECT_EQ(views[i].Endpoint, want[i].endpoint) << want[i].name;
  }
  // The empty Endpoint field is left out of the JSON entirely.
  EXPECT_EQ(json::Encode(views[3]),
            R"({"name":"d","virtual_ip":"100.64.0.6","status":"已加入","online":false})");
}

// A self row is added to the peers. Online rows sort first, and otherwise input order is kept. A
// peer sharing the own address is not dropped here.
TEST(DeviceRows, SelfFirstOnlineFirstAndSeenText) {
  // 26 hours old, so Seen is a month-day hour:minute stamp rather than anything relative.
  Peer offline = MakePeer("old", "100.64.0.5", 3600 * 26);  // 04-30 08:00 UTC
  offline.ExitNode = true;
  offline.Routes = {"192.168.1.0/24", "10.1.0.0/16"};
  Peer never = MakePeer("new", "100.64.0.6", std::nullopt);
  Peer online = MakePeer("on", "100.64.0.3", 30);
  online.Account = "bob";
  Peer sameAsSelf = MakePeer("twin", "100.64.0.2", 95);

  // The false fourth argument leaves the self row offline, which is why it lands after the one
  // online peer.
  auto rows = deviceRows("书房", "100.64.0.2", "alice", false,
                         {offline, never, online, sameAsSelf}, kNow);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].Name, "on");
  // Seen 30 s before kNow, which falls inside the previous minute, so the stamp shows that minute.
  EXPECT_EQ(rows[0].Seen, "05-01 09:59");
  EXPECT_EQ(rows[0].Account, "bob");
  // This machine is offline while the tunnel is down, so it follows the
  // online rows; the others keep their order.
  EXPECT_EQ(rows[1].Name, "书房");
  EXPECT_TRUE(rows[1].Self);
  EXPECT_EQ(rows[1].Seen, "本机");
  EXPECT_EQ(rows[1].Status, "离线");
  EXPECT_EQ(rows[1].Account, "alice");
  EXPECT_EQ(rows[2].Name, "old");
  EXPECT_EQ(rows[2].Seen, "04-30 08:00");
  // Routes are joined with single spaces in input order.
  EXPECT_EQ(rows[2].Routes, "192.168.1.0/24 10.1.0.0/16");
  EXPECT_TRUE(rows[2].ExitNode);
  EXPECT_EQ(rows[3].Name, "new");
  EXPECT_EQ(rows[3].Status, "已加入");
  // Empty seen, routes and account are omitted; peer rows carry an id.
  EXPECT_EQ(json::Encode(rows[3]),
            R"({"id":"id-new","name":"new","virtual_ip":"100.64.0.6","status":"已加入",)"
            R"("online":false,"self":false,"exit_node":false})");
  // Seen 95 s ago, so it is offline and stays after "old" and "new" in input order.
  EXPECT_EQ(rows[4].Name, "twin") << "a peer with the own address still has a row";

  // No name, no address and no peers gives no self row at all.
  EXPECT_TRUE(deviceRows("", "", "", false, {}, kNow).empty());
  // An address with the true flag alone yields one online self row with no id field.
  auto selfOnly = deviceRows("", "100.64.0.2", "", true, {}, kNow);
  ASSERT_EQ(selfOnly.size(), 1u);
  EXPECT_EQ(json::Encode(selfOnly[0]),
            R"({"name":"","virtual_ip":"100.64.0.2","status":"在线","seen":"本机",)"
            R"("online":true,"self":true,"exit_node":false})");
}

// Exactly 90 s is still online. Online sorts first, so "b" comes before "a".
TEST(DeviceRows, NinetySecondsIsStillOnline) {
  auto rows = deviceRows("", "", "", false,
                         {MakePeer("a", "1", 91), MakePeer("b", "2", 90)}, kNow);
  EXPECT_EQ(rows[0].Name, "b");
  EXPECT_TRUE(rows[0].Online);
  EXPECT_FALSE(rows[1].Online);
}

// An empty first argument always gives the not-connected text. Otherwise true gives connected,
// false with an empty third argument gives connecting, and false with any third text gives
// not-connected.
TEST(Phase, Table) {
  EXPECT_EQ(statusPhase("", true, ""), "未连接");
  EXPECT_EQ(statusPhase("a", true, "x"), "已连接");
  EXPECT_EQ(statusPhase("a", false, ""), "连接中");
  EXPECT_EQ(statusPhase("a", false, "错误"), "未连接");
}

class SnapshotTest : public ::testing::Test {
 protected:
  // The clock starts at kNow's seconds value, so the last-seen ages of peers from MakePeer hold
  // during snapshots.
  SnapshotTest() : clock(1714557600) {}
  std::unique_ptr<fnosRuntime> Make() {
    // The runtime keeps a pointer to clock, so clock.Set later shifts its notion of now. Fixture
    // members outlive the runtime a test makes.
    return std::make_unique<fnosRuntime>(testing::TestConfig(tmp.path(), backend, &clock));
  }
  TempDir tmp;
  FakeClock clock;
  FakeBackend backend;
};

// No account file, so the runtime is logged out. Clearing traffic makes rx/tx zero. Logs and
// transfers encode as null while peers and devices are empty arrays, and inbox sits under the temp
// directory.
TEST_F(SnapshotTest, LoggedOutGolden) {
  backend.traffic = {};
  auto rt = Make();
  EXPECT_EQ(json::Encode(rt->snapshot()),
            R"({"product":"Doravel","control_url":"https://control.example","logged_in":false,)"
            R"("username":"","device_name":"","virtual_ip":"","tunnel":false,"message":"",)"
            R"("network_name":"","network_role":"","network_personal":false,"peers":[],)"
            R"("version":"0.7.0","phase":"未连接","online":0,"total":0,"rx_bytes":0,"tx_bytes":0,)"
            R"("magic_dns":false,"provide_exit":false,"can_provide":true,"can_advertise":true,)"
            R"("devices":[],"logs":null,"file_drop":"可用","forward_note":")" +
                std::string(kForwardNote) + R"(","transfers":null,"inbox":")" + tmp.path() +
                R"(/inbox"})");
}

// The account file is written before sync so that sync joins. onUp adds one peer seen 30 s ago and
// one never seen.
TEST_F(SnapshotTest, LoggedInWithPeers) {
  auto rt = Make();
  auto files = std::make_shared<FakeTransfer>();
  rt->setFiles(files);
  ASSERT_TRUE(WriteFileAtomic(accountPath(tmp.path()), R"({"username":"alice","password":"p"})", 0600));
  backend.onUp = [this](const ApplyGate& gate) {
    UpReply r = testing::AppliedUp(gate, backend);
    r.result->Peers = {MakePeer("seen", "100.64.0.3", 30), MakePeer("never", "100.64.0.4", std::nullopt)};
    return r;
  };
  rt->sync();
  fnosStatus s = rt->snapshot();
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_EQ(s.Phase, "已连接");
  EXPECT_EQ(s.Online, 2);
  // Total counts the self row plus two peers. Online counts self (tunnel up) and "seen", while
  // "never" is offline.
  EXPECT_EQ(s.Total, 3);
  // These come from the backend's default traffic, which LoggedOutGolden clears to get zeros.
  EXPECT_EQ(s.RxBytes, 1234u);
  EXPECT_EQ(s.TxBytes, 567u);
  ASSERT_EQ(s.Devices->size(), 3u);
  EXPECT_EQ(s.Devices->at(2).Name, "never");
  EXPECT_EQ(s.Devices->at(2).Seen, "");
  // With a transfer service set, Transfers is an empty list rather than null, and it encodes as
  // [].
  ASSERT_TRUE(s.Transfers);
  EXPECT_TRUE(s.Transfers->empty());
  std::string text = json::Encode(s);
  EXPECT_NE(text.find(R"("transfers":[])"), std::string::npos);
  // The log line is prefixed with the clock's HH:MM:SS.
  EXPECT_NE(text.find(R"("logs":["10:00:00 隧道已更新 100.64.0.2"])"), std::string::npos);

  // An empty Error field is omitted from the encoded transfer.
  files->items.push_back({.ID = "0011223344556677", .Name = "a.txt", .Peer = "seen",
                          .PeerIP = "100.64.0.3", .Direction = "send", .Done = 5, .Total = 10,
                          .Status = "active", .Error = ""});
  EXPECT_NE(json::Encode(rt->snapshot()).find(
                R"("transfers":[{"id":"0011223344556677","name":"a.txt","peer":"seen",)"
                R"("peer_ip":"100.64.0.3","direction":"send","done":5,"total":10,"status":"active"}])"),
            std::string::npos);

  // Later, the peer seen 30 seconds ago has gone quiet.
  clock.Set(kNow + seconds(61));
  // Now "seen" is 30 + 61 = 91 s old, past the 90 s limit, so only the self row counts.
  EXPECT_EQ(rt->snapshot().Online, 1);
}

TEST_F(SnapshotTest, StatusDecodesBack) {
  auto rt = Make();
  ASSERT_TRUE(WriteFileAtomic(accountPath(tmp.path()), R"({"username":"a<b>","password":"p"})", 0600));
  rt->sync();
  // Encoding without HTML escaping, then decoding, must keep the angle brackets in the username.
  auto back = json::Decode<fnosStatus>(json::Encode(rt->snapshot(), {.escapeHTML = false}));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Username, "a<b>");
  EXPECT_EQ(back->RxBytes, 1234u);
  EXPECT_EQ(back->Peers->size(), 1u);
}

}  // namespace
}  // namespace quenby
