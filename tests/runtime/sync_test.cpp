/*
 * Drives fnosRuntime::sync against a fake backend that records ordered events such as "join",
 * "up", "apply" and "down tarvik0". Each case checks what the resulting snapshot publishes: login
 * state, message, log lines, the DNS responder and the transfer listener. The account file in the
 * temp directory decides whether sync joins, and a join must succeed before up and apply run. The
 * concurrency cases park a sync inside a backend hook on a Gate and call logout or shutdown
 * meanwhile; a sync overtaken this way must neither apply nor publish. The last tests cover loop
 * coalescing, error-text mapping, log appending and edition defaults.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/fs.h"
#include "fakes.h"
#include "support/files.h"
#include "runtime/account.h"
#include "runtime/runtime.h"

namespace quenby {
namespace {

using testing::AppliedUp;
using testing::FakeBackend;
using testing::FakeClock;
using testing::FakeTransfer;
using testing::Gate;
using testing::SampleJoin;
using testing::TempDir;

// Message expected whenever no usable account exists under TestConfig; kBye is the text left after
// logout.
constexpr char kIdle[] = "还没有登录。填写网站的用户名和密码。不填邀请码就进入自己的网络。";
constexpr char kBye[] = "已退出。这台电脑不再保持在线。";

// rt is built in the constructor body after the members it uses. It is declared last, so it is
// destroyed before the backend and clock it points at.
struct Harness {
  Harness() { rt = std::make_unique<fnosRuntime>(Config()); }

  // Can be called again to build a second runtime on the same backend and clock, as LoopTimerTicks
  // does.
  RuntimeConfig Config() { return testing::TestConfig(tmp.path(), backend, &clock); }

  // ASSERT here only returns from the helper; the calling test keeps running.
  void SaveAccount(fnosAccount a) { ASSERT_TRUE(saveFnosAccount(tmp.path(), a)); }
  void LogIn() { SaveAccount({.Username = "alice", .Password = "pw", .Name = "书房"}); }

  // Runs a sync on a thread of its own, does act while the sync waits at
  // gate, then lets the sync finish.
  void WhileSyncWaitsAt(Gate& gate, const std::function<void()>& act) {
    // The lambda captures by reference, so rt must outlive the join below.
    std::jthread syncing([&] { rt->sync(); });
    // Blocks until the backend hook calls Pass, so act runs while the sync is held inside that
    // call.
    gate.WaitArrived();
    act();
    gate.Open();
    syncing.join();
  }

  TempDir tmp;
  FakeClock clock;
  FakeBackend backend;
  std::unique_ptr<fnosRuntime> rt;
};

class SyncTest : public ::testing::Test, public Harness {};

// Each case builds a fresh Harness, so no backend state or account file leaks between rows.
TEST_F(SyncTest, DecisionTable) {
  struct Case {
    std::string what;
    std::function<void(Harness&)> setup;
    bool loggedIn;
    bool tun;
    std::string msg, ip, phase;
    size_t peers;
    std::vector<std::string> logs;
    std::vector<std::string> events;
  } cases[] = {
      {"no account file", [](Harness&) {}, false, false, kIdle, "", "未连接", 0, {}, {}},
      {"account without password",
       [](Harness& t) {
         // A file with no password counts as logged out: no join event and no username.
         ASSERT_TRUE(WriteFileAtomic(accountPath(t.tmp.path()), R"({"username":"a"})", 0600));
       },
       false, false, kIdle, "", "未连接", 0, {}, {}},
      {"join fails",
       [](Harness& t) {
         t.LogIn();
         // The join fails, so up never runs. The message comes from humanFnosErr, and the address
         // shown comes from the backend's stored state even though there is no tunnel.
         t.backend.onJoin = [](const JoinRequest&) -> Result<JoinView> {
           return Fail(Error::Wrap("register failed: %w", Error("invalid credentials")));
         };
         NetworkState st;
         st.VirtualIP = "100.64.0.9";
         t.backend.state = st;
       },
       true, false, "用户名或密码不正确。", "100.64.0.9", "未连接", 0, {}, {"join"}},
      {"re-sync fails before applying",
       [](Harness& t) {
         t.LogIn();
         // Up fails before anything is applied, so there is no apply event. The message is logged
         // and the one default peer is still listed.
         t.backend.onUp = [](const ApplyGate&) {
           return UpReply{.result = std::nullopt,
                          .error = Error::Wrap("sync failed: %w", Error("invalid token"))};
         };
       },
       true, false, "登录已失效，正在重新登录。", "100.64.0.2", "未连接", 1,
       {"10:00:00 登录已失效，正在重新登录。"}, {"join", "up"}},
      {"apply fails",
       [](Harness& t) {
         t.LogIn();
         t.backend.onUp = [&t](const ApplyGate& gate) {
           // Applied false plus an error means the address from the reply is shown while Tunnel
           // stays false.
           UpReply r = AppliedUp(gate, t.backend, "100.64.0.7");
           r.result->Applied = false;
           r.error = Error::Wrap("配置隧道失败: %w", Error("open /dev/net/tun: Operation not permitted"));
           return r;
         };
       },
       true, false, "没有权限创建虚拟网卡。请在应用中心确认本应用以系统权限运行后重启。",
       "100.64.0.7", "未连接", 1,
       {"10:00:00 没有权限创建虚拟网卡。请在应用中心确认本应用以系统权限运行后重启。"},
       {"join", "up", "apply"}},
      {"tunnel applied", [](Harness& t) { t.LogIn(); }, true, true, "", "100.64.0.2", "已连接",
       1, {"10:00:00 隧道已更新 100.64.0.2"}, {"join", "up", "apply"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness t;
    c.setup(t);
    t.rt->sync();
    fnosStatus s = t.rt->snapshot();
    EXPECT_EQ(s.LoggedIn, c.loggedIn);
    EXPECT_EQ(s.Username, c.loggedIn ? "alice" : "");
    EXPECT_EQ(s.Tunnel, c.tun);
    EXPECT_EQ(s.Message, c.msg);
    EXPECT_EQ(s.VirtualIP, c.ip);
    EXPECT_EQ(s.Phase, c.phase);
    // Subtracts the self row, which exists only when VirtualIP or DeviceName is non-empty. With no
    // account both are empty, so 0 - 0 = 0.
    EXPECT_EQ(s.Devices->size() - (s.VirtualIP.empty() && s.DeviceName.empty() ? 0 : 1),
              c.peers);
    EXPECT_EQ(s.Logs, c.logs);
    // Event order matters: join always precedes up, and up precedes apply.
    EXPECT_EQ(t.backend.Events(), c.events);
  }
}

// An empty name in the file makes the join use the edition name "Linux", and the file keeps its
// empty name.
TEST_F(SyncTest, JoinGetsTheAccountAndEditionName) {
  SaveAccount({.Username = "alice",
               .Password = "pw",
               .Name = "n",
               .InviteCode = "C9",
               .MagicDNS = true,
               .UseExit = "dev-x",
               .ProvideExit = true,
               .Advertise = {"192.168.1.0/24"}});
  // A hand-written file may leave the name empty: the edition's name is used
  // and the file keeps its empty name.
  ASSERT_TRUE(WriteFileAtomic(accountPath(tmp.path()),
                              R"({"username":"alice","password":"pw","name":"","invite_code":"C9",
                                  "magic_dns":true,"use_exit":"dev-x","provide_exit":true,
                                  "advertise":["192.168.1.0/24"]})",
                              0600));
  // UsePersonal was never set, so the join sends false.
  rt->sync();
  auto joins = backend.Joins();
  ASSERT_EQ(joins.size(), 1u);
  const JoinRequest& j = joins[0];
  EXPECT_EQ(j.StateDir, tmp.path());
  EXPECT_EQ(j.Name, "Linux");
  EXPECT_EQ(j.Username, "alice");
  EXPECT_EQ(j.Password, "pw");
  EXPECT_EQ(j.InviteCode, "C9");
  EXPECT_FALSE(j.UsePersonal);
  EXPECT_EQ(j.UseExit, "dev-x");
  EXPECT_TRUE(j.ProvideExit);
  EXPECT_EQ(j.Advertise, std::vector<std::string>{"192.168.1.0/24"});
  EXPECT_TRUE(j.MagicDNS);
  EXPECT_EQ(j.ControlURL, "https://control.example");
  // The sync does not write the substituted name back in this case.
  EXPECT_EQ(loadFnosAccount(tmp.path())->Name, "");

  fnosStatus s = rt->snapshot();
  EXPECT_EQ(s.DeviceName, "Linux");
  EXPECT_TRUE(s.MagicDNS);
  EXPECT_TRUE(s.ProvideExit);
  EXPECT_EQ(s.UseExit, "dev-x");
  EXPECT_EQ(s.Advertise, std::vector<std::string>{"192.168.1.0/24"});
  // Network name and role come from the join view the fake returns.
  EXPECT_EQ(s.NetworkName, "家里");
  EXPECT_EQ(s.NetworkRole, "owner");
}

// use_personal goes to the first join and is then cleared in the file. That save also stores the
// name the join used.
TEST_F(SyncTest, UsePersonalIsSentOnceAndCleared) {
  ASSERT_TRUE(WriteFileAtomic(accountPath(tmp.path()),
                              R"({"username":"alice","password":"pw","name":"","use_personal":true})",
                              0600));
  rt->sync();
  auto stored = loadFnosAccount(tmp.path());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->UsePersonal);
  EXPECT_EQ(stored->Name, "Linux") << "the save writes the name the join used";
  rt->sync();
  auto joins = backend.Joins();
  ASSERT_EQ(joins.size(), 2u);
  // Only the first join carries the flag; the second reads the cleared file.
  EXPECT_TRUE(joins[0].UsePersonal);
  EXPECT_FALSE(joins[1].UsePersonal);
}

// The hook saves MagicDNS through the account store while the join runs. Both changes survive, so
// clearing UsePersonal re-reads the stored account under the store's lock instead of saving the
// copy loaded before the join.
TEST_F(SyncTest, ClearingUsePersonalKeepsAFeaturePostedDuringTheJoin) {
  SaveAccount({.Username = "alice", .Password = "pw", .Name = "n", .UsePersonal = true});
  backend.onJoin = [this](const JoinRequest&) -> Result<JoinView> {
    (void)rt->accounts().Update([](AccountStore::Locked& f) -> Result<void> {
      fnosAccount a = *f.stored();
      a.MagicDNS = true;
      return f.Save(a);
    });
    return SampleJoin();
  };
  rt->sync();
  auto stored = loadFnosAccount(tmp.path());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->UsePersonal);
  EXPECT_TRUE(stored->MagicDNS);
}

// The second join fails after a successful first sync. The tunnel is not taken down, the failure
// is not logged and the network fields remain.
TEST_F(SyncTest, FailedJoinKeepsTunnelAndWritesNoLog) {
  LogIn();
  rt->sync();
  backend.onJoin = [](const JoinRequest&) -> Result<JoinView> {
    return Fail("dial tcp: i/o timeout");
  };
  rt->sync();
  fnosStatus s = rt->snapshot();
  // Unrecognised errors get the connection-failed prefix plus the raw text.
  EXPECT_EQ(s.Message, "连接失败：dial tcp: i/o timeout");
  EXPECT_EQ(s.Logs, std::vector<std::string>{"10:00:00 隧道已更新 100.64.0.2"});
  EXPECT_EQ(s.NetworkName, "家里") << "network fields survive a failed join";
  EXPECT_EQ(backend.Count("down tarvik0"), 0);
}

// Two syncs 20 s apart produce the same update text, and appendLog skips a text the last line
// already contains. One line with the first timestamp remains.
TEST_F(SyncTest, RepeatedUpdatesLogOnce) {
  LogIn();
  rt->sync();
  clock.Set(clock.Now() + std::chrono::seconds(20));
  rt->sync();
  EXPECT_EQ(rt->snapshot().Logs, std::vector<std::string>{"10:00:00 隧道已更新 100.64.0.2"});
}

TEST_F(SyncTest, MeshDNSFollowsTheSwitch) {
  SaveAccount({.Username = "alice", .Password = "pw", .Name = "书房", .MagicDNS = true});
  backend.onUp = [this](const ApplyGate& gate) {
    UpReply r = AppliedUp(gate, backend);
    Peer unnamed;
    unnamed.VirtualIP = "100.64.0.4";
    Peer bad;
    bad.Name = "bad";
    bad.VirtualIP = "100.64.0.256";
    Peer dup;
    dup.Name = "office";
    dup.VirtualIP = "100.64.0.5";
    r.result->Peers.push_back(unnamed);
    r.result->Peers.push_back(bad);
    r.result->Peers.push_back(dup);
    return r;
  };
  rt->sync();
  fnosStatus s = rt->snapshot();
  EXPECT_EQ(s.DNSAddr, "127.0.0.1:5353");
  EXPECT_EQ(s.DNSNote,
            "设备名使用「名字.vemto」。本机查询发到 127.0.0.1:5353。只解析这一张网里的设备，"
            "不会改掉你上网用的其他 DNS。");
  {
    // The responder shares this table, so reads go through its mutex.
    std::lock_guard lock(backend.dns->mu);
    EXPECT_EQ(backend.dns->table, (std::map<std::string, std::string>{
                                      {"书房", "100.64.0.2"}, {"office", "100.64.0.5"}}));
  }
  // A second sync with MagicDNS still on reuses the responder instead of creating another.
  rt->sync();
  EXPECT_EQ(backend.dns->created, 1) << "one responder for the life of the switch";

  // Saving without MagicDNS closes the responder and clears both DNS fields.
  SaveAccount({.Username = "alice", .Password = "pw", .Name = "书房"});
  rt->sync();
  s = rt->snapshot();
  EXPECT_EQ(s.DNSAddr, "");
  EXPECT_EQ(s.DNSNote, "");
  EXPECT_EQ(backend.dns->closed, 1);
}

TEST_F(SyncTest, MeshDNSBindFailureIsLoggedAndRetried) {
  SaveAccount({.Username = "alice", .Password = "pw", .Name = "书房", .MagicDNS = true});
  // The bind fails, so DNSAddr stays empty and a log line records it.
  backend.dns->failListen = true;
  rt->sync();
  fnosStatus s = rt->snapshot();
  EXPECT_EQ(s.DNSAddr, "");
  EXPECT_EQ(s.Logs.back(), "10:00:00 MagicDNS 没有听上端口");
  // The next sync retries and creates a second responder, which binds.
  backend.dns->failListen = false;
  rt->sync();
  EXPECT_EQ(backend.dns->created, 2);
  EXPECT_EQ(rt->snapshot().DNSAddr, "127.0.0.1:5353");
}

// AutoReceive turns the transfer service's auto mode on, and the service listens on the virtual
// IP.
TEST_F(SyncTest, TransferServiceListensOnTheAddress) {
  auto files = std::make_shared<FakeTransfer>();
  rt->setFiles(files);
  SaveAccount({.Username = "alice", .Password = "pw", .Name = "n", .AutoReceive = true});
  rt->sync();
  EXPECT_TRUE(files->autoOn);
  EXPECT_EQ(files->listens, std::vector<std::string>{"100.64.0.2"});
  EXPECT_TRUE(rt->snapshot().AutoReceive);

  // A listen failure is logged with the address and port 47321.
  files->failListen = true;
  rt->sync();
  EXPECT_EQ(rt->snapshot().Logs.back(),
            "10:00:00 文件快传无法监听 100.64.0.2:47321：address in use");
  // The allowed map of peer IP to name is still set after the listen failure.
  EXPECT_EQ(rt->allowed(), (std::map<std::string, std::string>{{"100.64.0.3", "office"}}));
}

// A logout that overtakes a running sync wins: the sync neither applies nor
// publishes a logged-in outcome afterwards.
TEST_F(SyncTest, LogoutDuringTheReSyncRefusesTheApply) {
  // The file stays on disk until logout removes it.
  LogIn();
  auto files = std::make_shared<FakeTransfer>();
  rt->setFiles(files);
  Gate inUp;
  // Pass runs before AppliedUp, so logout lands before the apply is attempted.
  backend.onUp = [&](const ApplyGate& gate) {
    inUp.Pass();
    return AppliedUp(gate, backend);
  };
  WhileSyncWaitsAt(inUp, [&] { rt->logout(); });

  // The apply is refused, logout takes the interface down once and the listener never starts.
  EXPECT_EQ(backend.Count("apply"), 0);
  EXPECT_EQ(backend.Count("down tarvik0"), 1);
  EXPECT_TRUE(files->listens.empty());
  fnosStatus s = rt->snapshot();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_FALSE(s.Tunnel);
  EXPECT_EQ(s.Message, kBye);
  EXPECT_EQ(s.NetworkName, "");
  // Logout deletes the account file.
  EXPECT_FALSE(std::filesystem::exists(accountPath(tmp.path())));

  // With no file left, the next sync returns to the idle message.
  rt->sync();
  EXPECT_EQ(rt->snapshot().Message, kIdle);
}

// A logout right after the apply tears the fresh tunnel down, and the sync's
// outcome is not published over the farewell.
TEST_F(SyncTest, LogoutAfterTheApplyTearsItDown) {
  LogIn();
  Gate afterApply;
  backend.onUp = [&](const ApplyGate& gate) {
    UpReply r = AppliedUp(gate, backend);
    // Pass runs after AppliedUp, so the tunnel is already applied when logout tears it down.
    afterApply.Pass();
    return r;
  };
  WhileSyncWaitsAt(afterApply, [&] { rt->logout(); });

  EXPECT_EQ(backend.Events(),
            (std::vector<std::string>{"join", "up", "apply", "down tarvik0"}));
  fnosStatus s = rt->snapshot();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_EQ(s.Message, kBye);
  // The sync's update log line is never published over the logout.
  EXPECT_TRUE(s.Logs.empty());
}

TEST_F(SyncTest, LogoutDuringTheJoinStopsBeforeTheTunnel) {
  LogIn();
  Gate inJoin;
  backend.onJoin = [&](const JoinRequest&) -> Result<JoinView> {
    inJoin.Pass();
    return SampleJoin();
  };
  WhileSyncWaitsAt(inJoin, [&] { rt->logout(); });
  // Logout during the join stops the sync before up, so only logout's down follows the join.
  EXPECT_EQ(backend.Events(), (std::vector<std::string>{"join", "down tarvik0"}));
  EXPECT_EQ(rt->snapshot().Message, kBye);
}

TEST_F(SyncTest, ShutdownMakesARunningSyncStale) {
  LogIn();
  Gate inUp;
  backend.onUp = [&](const ApplyGate& gate) {
    inUp.Pass();
    return AppliedUp(gate, backend);
  };
  WhileSyncWaitsAt(inUp, [&] { rt->shutdown(); });
  // Up ran but its apply was refused; shutdown's down is the only later event.
  EXPECT_EQ(backend.Events(), (std::vector<std::string>{"join", "up", "down tarvik0"}));
}

TEST_F(SyncTest, SetClearsNetworkFieldsOnlyWithoutUser) {
  LogIn();
  rt->sync();
  rt->setShareCode("INV");
  // With a non-empty first argument, set keeps the share code and the network fields.
  rt->set("alice", "n", "100.64.0.2", "", true, {});
  EXPECT_EQ(rt->snapshot().InviteCode, "INV");
  EXPECT_EQ(rt->snapshot().NetworkName, "家里");
  // An empty first argument clears the invite code and every network field.
  rt->set("", "", "", "bye", false, {});
  fnosStatus s = rt->snapshot();
  EXPECT_EQ(s.InviteCode, "");
  EXPECT_EQ(s.NetworkName, "");
  EXPECT_EQ(s.NetworkRole, "");
  EXPECT_FALSE(s.NetworkPersonal);
  // setNetwork(nullopt) also leaves the network name empty.
  rt->setNetwork(std::nullopt);
  EXPECT_EQ(rt->snapshot().NetworkName, "");
}

// The loop: one sync at start, then one per tick or poke; pokes during a
// sync merge into one.
TEST_F(SyncTest, LoopMergesPokes) {
  LogIn();
  // unique_ptr keeps each Gate's address stable while the vector grows.
  auto holds = std::make_shared<std::vector<std::unique_ptr<Gate>>>();
  std::mutex holdsMu;
  // Creates gates lazily by call index. Both the loop thread and this thread call it, hence the
  // mutex.
  auto gateFor = [&](size_t i) -> Gate& {
    std::lock_guard lock(holdsMu);
    while (holds->size() <= i) holds->push_back(std::make_unique<Gate>());
    return *(*holds)[i];
  };
  std::atomic<size_t> calls{0};
  backend.onJoin = [&](const JoinRequest&) -> Result<JoinView> {
    // The atomic post-increment gives each join its own gate index: 0, 1, 2.
    gateFor(calls++).Pass();
    return SampleJoin();
  };
  std::stop_source stop;
  std::jthread loop([&] { rt->loop(stop.get_token()); });

  // The start sync is now held inside its join.
  gateFor(0).WaitArrived();  // the start sync runs
  rt->poke();
  rt->poke();
  rt->poke();
  // Three pokes during a running sync set a single pending flag.
  EXPECT_TRUE(rt->syncPending());
  gateFor(0).Open();
  // Exactly one further sync runs, and it clears the pending flag before reaching its join.
  gateFor(1).WaitArrived();  // one further sync for all three pokes
  EXPECT_FALSE(rt->syncPending());
  gateFor(1).Open();

  // A tick triggers the third sync; waiting for three applies lets it finish before stopping.
  rt->tick();
  gateFor(2).WaitArrived();
  gateFor(2).Open();
  backend.WaitCount("apply", 3);

  // Stopping ends the loop. Three joins confirm that the three pokes merged into one.
  stop.request_stop();
  loop.join();
  EXPECT_EQ(calls.load(), 3u);
}

TEST_F(SyncTest, LoopTimerTicks) {
  RuntimeConfig c = Config();
  // A 1 ms period lets the timer alone drive repeated syncs. fast shares the backend with the
  // Harness runtime.
  c.period = std::chrono::milliseconds(1);
  fnosRuntime fast(std::move(c));
  LogIn();
  std::stop_source stop;
  std::jthread loop([&] { fast.loop(stop.get_token()); });
  // Three joins show at least two timer ticks after the start sync, or the start sync itself if it
  // ran after LogIn.
  backend.WaitCount("join", 3);
  stop.request_stop();
  loop.join();
}

// Matching ignores case, as "INVALID CREDENTIALS" shows. Rules are checked in order and the first
// match wins. Unknown text gets the connection-failed prefix, and a null error gives empty.
TEST(HumanError, Rules) {
  struct Case {
    std::optional<std::string> text;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"没有权限创建虚拟网卡。请用 root 运行", "没有权限创建虚拟网卡。请用 root 运行"},
      {"register failed: INVALID CREDENTIALS", "用户名或密码不正确。"},
      {"sync failed: invalid token", "登录已失效，正在重新登录。"},
      {"Radar Unavailable", "暂时连不上账号服务。"},
      {"配置隧道失败: operation not permitted",
       "没有权限创建虚拟网卡。请在应用中心确认本应用以系统权限运行后重启。"},
      {"open /dev/net/tun: Permission denied",
       "没有权限创建虚拟网卡。请在应用中心确认本应用以系统权限运行后重启。"},
      {"netlink: Protocol not supported",
       "系统内核没有 WireGuard。请在飞牛终端执行 modprobe wireguard，然后在应用中心重启本应用。"},
      {"Operation not supported", "系统内核没有 WireGuard。请在飞牛终端执行 modprobe wireguard，然后在应用中心重启本应用。"},
      {"link: No such device", "系统内核没有 WireGuard。请在飞牛终端执行 modprobe wireguard，然后在应用中心重启本应用。"},
      {"Post \"https://x\": Timeout", "连接失败：Post \"https://x\": Timeout"},
      // The first rule that matches wins.
      {"invalid credentials; permission denied", "用户名或密码不正确。"},
  };
  for (const auto& c : cases) {
    if (!c.text) {
      EXPECT_EQ(humanFnosErr(nullptr), c.want);
      continue;
    }
    // The same text wrapped under an outer message, to show that a cause anywhere in the chain is
    // matched.
    Error wrapped = Error::Wrap("outer: %w", Error(*c.text));
    EXPECT_EQ(humanFnosErr(Error(*c.text)), c.want) << *c.text;
    // The whole text counts, so a wrapped cause is recognised too.
    if (c.want.starts_with("连接失败：")) continue;
    // The fallback and pass-through cases echo their input, and wrapping changes that echo, so the
    // wrapped check is skipped for them.
    if (c.text->starts_with("没有权限")) continue;
    EXPECT_EQ(humanFnosErr(wrapped), c.want) << *c.text;
  }
}

// appendLog trims the text and prefixes HH:MM:SS. It skips blank text or text the last line
// contains, and keeps at most 200 lines.
TEST(AppendLog, Rules) {
  using std::chrono::seconds;
  const auto t = std::chrono::system_clock::time_point(seconds(1714557600 + 3600 * 5 + 61));
  std::vector<std::string> lines;
  // The base plus 5 h 61 s gives the 15:01:01 stamp; leading and trailing spaces and the newline
  // are trimmed.
  lines = appendLog(lines, "  隧道已更新 100.64.0.2 \n", t);
  EXPECT_EQ(lines, std::vector<std::string>{"15:01:01 隧道已更新 100.64.0.2"});
  // A text the last line contains anywhere is not repeated.
  EXPECT_EQ(appendLog(lines, "隧道已更新", t), lines);
  // Whitespace-only text adds nothing.
  EXPECT_EQ(appendLog(lines, " \t ", t), lines);
  // An empty text on an empty log stays empty.
  EXPECT_EQ(appendLog({}, "", t), std::vector<std::string>{});
  // Nine more hours pass midnight, so the stamp wraps to 00:01:01.
  auto two = appendLog(lines, "别的", t + seconds(3600 * 9));
  EXPECT_EQ(two.back(), "00:01:01 别的");

  std::vector<std::string> full;
  // Each text is distinct from the line before it, so all 200 are kept.
  for (int i = 0; i < 200; ++i) full = appendLog(full, "line " + std::to_string(i) + ";", t);
  ASSERT_EQ(full.size(), 200u);
  full = appendLog(full, "line 200;", t);
  ASSERT_EQ(full.size(), 200u);
  EXPECT_EQ(full.front(), "15:01:01 line 1;");
  EXPECT_EQ(full.back(), "15:01:01 line 200;");
}

// A config with only backend, period and dir falls back to edition defaults. The version,
// logged-out text, join name and farewell text all differ from what TestConfig gives.
TEST(Runtime, EditionTextDefaults) {
  FakeBackend backend;
  RuntimeConfig c;
  c.backend = backend.Hooks();
  // A zero period is enough here because sync is called directly and loop never runs.
  c.period = std::chrono::milliseconds(0);
  TempDir tmp;
  c.dir = tmp.path();
  fnosRuntime rt(std::move(c));
  EXPECT_EQ(rt.versionText(), "0.7.0");
  rt.sync();
  EXPECT_EQ(rt.snapshot().Message,
            "还没有登录。填写网站的用户名和密码后，这台飞牛会加入这个账号的网络。");
  ASSERT_TRUE(WriteFileAtomic(accountPath(tmp.path()), R"({"username":"a","password":"p"})", 0600));
  rt.sync();
  // The join uses the edition's default device name because the file names none.
  EXPECT_EQ(backend.Joins().at(0).Name, "飞牛NAS");
  rt.logout();
  EXPECT_EQ(rt.snapshot().Message, "已退出。这台飞牛不再保持在线。");
}

}  // namespace
}  // namespace quenby
