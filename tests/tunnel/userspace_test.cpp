// The userspace tunnel's decisions, against fakes of the engine, netlink
// and NAT: what is rebuilt, what is kept, and which text each failure gets.
#include "tunnel/userspace.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quenby {
namespace {

using tunnel::IPPrefix;
using tunnel::Link;
using tunnel::Route;

constexpr const char* kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr const char* kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
constexpr const char* kKey31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

std::string RouteKey(const Route& r) {
  std::string s = r.dst ? r.dst->String() : "default";
  if (r.gateway) s += " via " + r.gateway->String();
  return s + " dev " + std::to_string(r.oif);
}

// Links, addresses and routes in memory, with failures to order.
struct FakeHost {
  std::map<std::string, int> links;
  std::map<int, std::vector<IPPrefix>> addrs;
  std::vector<Route> routes;  // the kernel's listing order
  // ReplaceRoute checks this before it logs or changes anything, so a listed destination fails
  // without touching the routes.
  std::map<std::string, Error> replaceFails;  // by destination text
  std::vector<std::string> log;
  // Indexes start at 10, so the first link added gets 10; indexes are never handed out twice, even
  // if a name is added again.
  int nextIndex = 10;

  int AddLink(const std::string& name) {
    links[name] = nextIndex;
    return nextIndex++;
  }
  // The whole key must match, so a route with the right destination but another gateway or link
  // does not count.
  bool HasRoute(const std::string& key) const {
    for (const Route& r : routes) {
      if (RouteKey(r) == key) return true;
    }
    return false;
  }
};

class FakeNetlink : public tunnel::Netlink {
 public:
  explicit FakeNetlink(FakeHost& h) : h_(h) {}
  Result<Link> LinkByName(const std::string& name) override {
    auto it = h_.links.find(name);
    if (it == h_.links.end()) return Fail(Error("link " + name + " not found", ENODEV));
    return Link{it->second, name};
  }
  Result<Link> LinkByIndex(int index) override {
    // Scans every link; an unknown index such as 99 or 0 falls through to ENODEV, which the
    // default-gateway test relies on.
    for (const auto& [name, i] : h_.links) {
      if (i == index) return Link{i, name};
    }
    return Fail(Error("no link", ENODEV));
  }
  // Always refuses, so any interface the tunnel gets must come from the engine's CreateTun.
  Result<void> AddLink(const std::string&, const std::string&) override {
    return Fail(Error("unsupported", EOPNOTSUPP));
  }
  Result<void> DeleteLink(const Link& l) override {
    h_.log.push_back("del link " + l.name);
    h_.links.erase(l.name);
    // Deleting a link also drops its routes that have no gateway; routes through a gateway on that
    // link stay.
    std::erase_if(h_.routes, [&](const Route& r) { return r.oif == l.index && !r.gateway; });
    return Ok();
  }
  // operator[] creates an empty list for an unknown index, so asking never fails.
  Result<std::vector<IPPrefix>> Addrs4(const Link& l) override { return h_.addrs[l.index]; }
  Result<void> ReplaceAddr(const Link& l, const IPPrefix& p) override {
    h_.log.push_back("addr " + p.String());
    h_.addrs[l.index].push_back(p);
    return Ok();
  }
  Result<void> SetUp(const Link&) override { return Ok(); }
  Result<std::vector<Route>> Routes4() override { return h_.routes; }
  Result<void> ReplaceRoute(const Route& r) override {
    if (auto it = h_.replaceFails.find(r.dst->String()); it != h_.replaceFails.end()) {
      return Fail(it->second);
    }
    h_.log.push_back("route " + RouteKey(r));
    // Any existing route with the same destination is replaced whatever its gateway or link; the
    // destination must be set because it is dereferenced.
    std::erase_if(h_.routes, [&](const Route& o) { return o.dst && o.dst->String() == r.dst->String(); });
    h_.routes.push_back(r);
    return Ok();
  }
  Result<void> DeleteRoute(const Route& r) override {
    // The attempt is logged even when nothing matches; then ESRCH is returned.
    h_.log.push_back("del route " + RouteKey(r));
    auto n = std::erase_if(h_.routes, [&](const Route& o) { return RouteKey(o) == RouteKey(r); });
    if (n == 0) return Fail(Error("no such route", ESRCH));
    return Ok();
  }

 private:
  FakeHost& h_;
};

// Shared by the engine and every device it starts; tests change these fields between Apply calls
// to steer the next call.
struct EngineState {
  int tunsCreated = 0;
  int started = 0;
  int closed = 0;
  std::vector<std::string> sets;
  // When one of these is set, the matching call fails with that error and records nothing.
  std::optional<Error> tunFails, startFails, setFails, getFails;
  std::string reportedName;  // the kernel's name for the TUN, when it differs
  std::string getReply;
  // Start sets this back to true, so a rebuilt device reads as alive.
  bool alive = true;
};

class FakeDevice : public tunnel::Device {
 public:
  explicit FakeDevice(EngineState& s) : s_(s) {}
  Result<void> Set(std::string_view config) override {
    if (s_.setFails) return Fail(*s_.setFails);
    // Only accepted configurations are kept, so the size of sets counts successful Set calls.
    s_.sets.emplace_back(config);
    return Ok();
  }
  Result<std::string> Get() override {
    if (s_.getFails) return Fail(*s_.getFails);
    return s_.getReply;
  }
  bool Alive() override { return s_.alive; }
  void Close() override { ++s_.closed; }

 private:
  EngineState& s_;
};

class FakeEngine : public tunnel::Engine {
 public:
  FakeEngine(EngineState& s, FakeHost& h) : s_(s), h_(h) {}
  Result<tunnel::TunDevice> CreateTun(const std::string& name, int mtu) override {
    // Every tunnel creation is expected to ask for MTU 1280.
    EXPECT_EQ(mtu, 1280);
    if (s_.tunFails) return Fail(*s_.tunFails);
    ++s_.tunsCreated;
    std::string actual = s_.reportedName.empty() ? name : s_.reportedName;
    // The link is registered under the name the kernel reports, so later name lookups find what
    // was really created.
    h_.AddLink(actual);
    return tunnel::TunDevice{UniqueFd(), actual};
  }
  Result<std::unique_ptr<tunnel::Device>> Start(const tunnel::TunDevice&) override {
    if (s_.startFails) return Fail(*s_.startFails);
    ++s_.started;
    s_.alive = true;
    // Each start returns a new device over the same shared state.
    return std::unique_ptr<tunnel::Device>(std::make_unique<FakeDevice>(s_));
  }

 private:
  EngineState& s_;
  FakeHost& h_;
};

class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest()
      : tun_(tunnel::linuxTun::Effects{
            .engine = std::make_unique<FakeEngine>(engine_, host_),
            .netlink = [this]() -> Result<std::unique_ptr<tunnel::Netlink>> {
              // A fresh netlink fake is built each time one is asked for, all over the same host.
              return std::unique_ptr<tunnel::Netlink>(std::make_unique<FakeNetlink>(host_));
            },
            .syncNAT = [this](const std::string& name, bool wanted) -> Result<void> {
              // The call is recorded before the failure check, so a failing NAT sync still shows
              // in nat_.
              nat_.push_back((wanted ? "ensure " : "remove ") + name);
              if (natFails_) return Fail(*natFails_);
              return Ok();
            },
            .removeNAT = [this](const std::string& name) { nat_.push_back("remove " + name); },
        }) {}

  // Name is left empty; the tests expect the interface to come up as tarvik0 then.
  static InterfaceConfig Config() {
    InterfaceConfig cfg;
    cfg.PrivateKey = kKey1;
    cfg.Address = "100.64.0.1/32";
    Peer p;
    p.ID = "p1";
    p.Name = "nas";
    p.PublicKey = kKey2;
    p.VirtualIP = "100.64.0.2";
    cfg.Peers = {p};
    return cfg;
  }

  void AddUplink() {
    int eth = host_.AddLink("eth0");
    host_.routes.push_back(Route{.dst = std::nullopt, .gateway = tunnel::ParseIP("192.0.2.1"),
                                 .oif = eth, .scope = 0});
  }

  FakeHost host_;
  EngineState engine_;
  std::vector<std::string> nat_;
  std::optional<Error> natFails_;
  // Declared after the fakes and state it captures, so they are constructed before tun_ is built
  // from them.
  tunnel::linuxTun tun_;
};

TEST_F(TunnelTest, BuildsOnceAndReconfiguresAfterwards) {
  InterfaceConfig cfg = Config();
  ASSERT_TRUE(tun_.Apply(cfg));
  cfg.Name = "tarvik0";
  ASSERT_TRUE(tun_.Apply(cfg));
  // Naming the default interface explicitly does not rebuild it; the second Apply only sends a new
  // configuration.
  EXPECT_EQ(engine_.tunsCreated, 1);
  ASSERT_EQ(engine_.sets.size(), 2u);
  EXPECT_EQ(engine_.sets[1], buildUAPI(cfg).value());
  EXPECT_EQ(host_.addrs[host_.links["tarvik0"]].size(), 1u);  // present: not replaced again
  // With ProvideNAT false, each Apply removes NAT for the interface.
  EXPECT_EQ(nat_, (std::vector<std::string>{"remove tarvik0", "remove tarvik0"}));
}

TEST_F(TunnelTest, BuildFailuresLeaveTheTunnelClosed) {
  struct Case {
    std::optional<Error> tunFails, startFails;
    std::string want;
  } cases[] = {
      {Error::FromErrno("create tun tarvik0", EPERM), std::nullopt, kPermissionText},
      {Error::FromErrno("open /dev/net/tun", EACCES), std::nullopt, kPermissionText},
      {Error::FromErrno("create tun tarvik0", EBUSY), std::nullopt,
       "创建虚拟网卡失败: create tun tarvik0: Device or resource busy"},
      {std::nullopt, Error("wireguard-go exited with status 1"),
       "启动内置 WireGuard 失败: wireguard-go exited with status 1"},
  };
  for (const auto& c : cases) {
    engine_.tunFails = c.tunFails;
    engine_.startFails = c.startFails;
    auto r = tun_.Apply(Config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // After each failed build the tunnel has no name and reads zero traffic.
    EXPECT_EQ(tun_.Name(), "");
    EXPECT_EQ(tun_.Counters().rx, 0u);
  }
  engine_.tunFails.reset();
  engine_.startFails.reset();
  // Once the failures are cleared the same tunnel builds normally, so a failed build leaves
  // nothing behind.
  ASSERT_TRUE(tun_.Apply(Config()));
  EXPECT_EQ(tun_.Name(), "tarvik0");
}

TEST_F(TunnelTest, ConfigurationFailuresKeepTheDevice) {
  ASSERT_TRUE(tun_.Apply(Config()));
  engine_.setFails = Error("wireguard-go set: errno=-22 (Invalid argument)", 22);
  auto r = tun_.Apply(Config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "配置隧道失败: wireguard-go set: errno=-22 (Invalid argument)");
  // The errno survives being wrapped with the step prefix.
  EXPECT_TRUE(r.error().HasErrno(22));
  engine_.setFails.reset();

  InterfaceConfig bad = Config();
  bad.Peers[0].PublicKey = kKey31;
  r = tun_.Apply(bad);
  ASSERT_FALSE(r);
  // The bad key is rejected before the device is asked, so Set is not called.
  EXPECT_EQ(r.error().text(), "peer nas public key: key must be 32 bytes, got 31");
  EXPECT_EQ(engine_.sets.size(), 1u);  // the device keeps what it had

  ASSERT_TRUE(tun_.Apply(Config()));
  EXPECT_EQ(engine_.tunsCreated, 1);
}

TEST_F(TunnelTest, DeadEngineIsRebuilt) {
  ASSERT_TRUE(tun_.Apply(Config()));
  engine_.alive = false;
  // A device that is not alive is closed once and replaced by a newly created TUN.
  ASSERT_TRUE(tun_.Apply(Config()));
  EXPECT_EQ(engine_.tunsCreated, 2);
  EXPECT_EQ(engine_.closed, 1);
  EXPECT_EQ(tun_.Name(), "tarvik0");
}

TEST_F(TunnelTest, NewNameClosesTheOldInterfaceFirst) {
  ASSERT_TRUE(tun_.Apply(Config()));
  InterfaceConfig renamed = Config();
  renamed.Name = "tarvik1";
  renamed.ProvideNAT = true;
  ASSERT_TRUE(tun_.Apply(renamed));
  EXPECT_EQ(engine_.closed, 1);
  EXPECT_FALSE(host_.links.contains("tarvik0"));
  // The second Apply removes NAT from tarvik0 before ensuring it on tarvik1.
  EXPECT_EQ(nat_, (std::vector<std::string>{"remove tarvik0", "remove tarvik0", "ensure tarvik1"}));
  EXPECT_EQ(tun_.RecordedRoutes(), (std::set<std::string>{"100.64.0.2/32"}));

  // Teardown of a name that is not open succeeds without closing anything.
  EXPECT_TRUE(tun_.Teardown("tarvik0"));  // not the open one: nothing happens
  EXPECT_EQ(tun_.Name(), "tarvik1");
  EXPECT_TRUE(tun_.Teardown("tarvik1"));
  EXPECT_EQ(tun_.Name(), "");
  EXPECT_TRUE(tun_.RecordedRoutes().empty());
  // With nothing open, Teardown("") is a successful no-op, so closed stays at 2.
  EXPECT_TRUE(tun_.Teardown(""));
  EXPECT_EQ(engine_.closed, 2);
}

TEST_F(TunnelTest, RouteStepFailures) {
  InterfaceConfig cfg = Config();
  cfg.ExtraRoutes = {"10.1.0.0/16", "10.2.0.0/16"};
  host_.replaceFails.emplace("10.1.0.0/16", Error::FromErrno("route 10.1.0.0/16", EEXIST));
  // EEXIST on a route is not a failure, and the route is still recorded.
  ASSERT_TRUE(tun_.Apply(cfg));
  EXPECT_TRUE(tun_.RecordedRoutes().contains("10.1.0.0/16"));

  host_.replaceFails.clear();
  host_.replaceFails.emplace("10.2.0.0/16", Error::FromErrno("route 10.2.0.0/16", ENETDOWN));
  auto r = tun_.Apply(cfg);
  ASSERT_FALSE(r);
  // The route error is nested inside two step prefixes, and the errno is kept.
  EXPECT_EQ(r.error().text(),
            "添加对端路由失败: 添加路由 10.2.0.0/16 失败: route 10.2.0.0/16: Network is down");
  EXPECT_TRUE(r.error().HasErrno(ENETDOWN));

  host_.replaceFails.clear();
  host_.replaceFails.emplace("10.2.0.0/16", Error::FromErrno("route 10.2.0.0/16", EPERM));
  // EPERM from a route step becomes the permission text, not the nested message.
  EXPECT_EQ(tun_.Apply(cfg).error().text(), kPermissionText);

  // NAT failures pass through as they are.
  host_.replaceFails.clear();
  natFails_ = Error("要做出口节点或子网路由，需要系统里有 iptables");
  cfg.ProvideNAT = true;
  // A NAT error is returned as its own text, with no prefix.
  EXPECT_EQ(tun_.Apply(cfg).error().text(), "要做出口节点或子网路由，需要系统里有 iptables");
}

TEST_F(TunnelTest, StaleTunnelRoutesAreDeletedAndForgotten) {
  InterfaceConfig cfg = Config();
  cfg.ExtraRoutes = {"0.0.0.0/1", "128.0.0.0/1", "10.1.2.3/24"};
  ASSERT_TRUE(tun_.Apply(cfg));
  int idx = host_.links["tarvik0"];
  EXPECT_TRUE(host_.HasRoute("10.1.2.0/24 dev " + std::to_string(idx)));
  cfg.ExtraRoutes = {"10.1.2.3/24"};
  ASSERT_TRUE(tun_.Apply(cfg));
  // Routes dropped from the list are deleted from the host and from the record.
  EXPECT_FALSE(host_.HasRoute("0.0.0.0/1 dev " + std::to_string(idx)));
  EXPECT_FALSE(host_.HasRoute("128.0.0.0/1 dev " + std::to_string(idx)));
  EXPECT_EQ(tun_.RecordedRoutes(), (std::set<std::string>{"100.64.0.2/32", "10.1.2.3/24"}));
}

TEST_F(TunnelTest, BypassRoutesFollowTheListAndGoAtClose) {
  AddUplink();
  int eth = host_.links["eth0"];
  InterfaceConfig cfg = Config();
  cfg.Bypass = {"203.0.113.1", "203.0.113.2", "::1", "name.example"};
  ASSERT_TRUE(tun_.Apply(cfg));
  std::string via = " via 192.0.2.1 dev " + std::to_string(eth);
  // Each IPv4 bypass address gets a /32 route via the uplink gateway; only these two are checked.
  EXPECT_TRUE(host_.HasRoute("203.0.113.1/32" + via));
  EXPECT_TRUE(host_.HasRoute("203.0.113.2/32" + via));
  cfg.Bypass = {"203.0.113.2"};
  ASSERT_TRUE(tun_.Apply(cfg));
  // An address dropped from the list has its route deleted on the next Apply.
  EXPECT_FALSE(host_.HasRoute("203.0.113.1/32" + via));
  EXPECT_TRUE(host_.HasRoute("203.0.113.2/32" + via));
  ASSERT_TRUE(tun_.Teardown(""));
  EXPECT_FALSE(host_.HasRoute("203.0.113.2/32" + via));
  // Teardown removes the bypass routes but leaves the uplink default route in place.
  EXPECT_TRUE(host_.HasRoute("default via 192.0.2.1 dev " + std::to_string(eth)));

  // A route that cannot be written fails the step.
  host_.replaceFails.emplace("203.0.113.2/32", Error::FromErrno("route", ENETUNREACH));
  auto r = tun_.Apply(cfg);
  ASSERT_FALSE(r);
  // A bypass route that cannot be written fails Apply with the bypass step's prefix.
  EXPECT_EQ(r.error().text(), "保留控制面直连路由失败: route: Network is unreachable");
}

TEST(DefaultGateway, FirstUsableDefaultRouteWins) {
  FakeHost host;
  int tarvik = host.AddLink("tarvik0"), test = host.AddLink("vemtotest");
  int eth1 = host.AddLink("eth1"), eth2 = host.AddLink("eth2");
  auto gw = [](const char* ip) { return tunnel::ParseIP(ip); };
  auto pfx = [](const char* c) { return std::optional<IPPrefix>(tunnel::ParseCIDR(c).value()); };
  host.routes = {
      {pfx("10.0.0.0/8"), gw("10.0.0.1"), eth1, 0},   // not a default route
      {std::nullopt, std::nullopt, eth1, 0},          // no gateway
      {std::nullopt, gw("100.64.0.9"), tarvik, 0},    // through the tunnel
      {std::nullopt, gw("10.9.0.1"), test, 0},        // through the test tunnel
      {std::nullopt, gw("10.8.0.1"), 99, 0},          // link gone
      {std::nullopt, gw("10.7.0.1"), 0, 0},           // no link
      {pfx("0.0.0.0/0"), gw("192.0.2.1"), eth1, 0},
      {std::nullopt, gw("198.51.100.1"), eth2, 0},
  };
  FakeNetlink nl(host);
  auto g = tunnel::defaultGateway(nl);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->addr.String(), "192.0.2.1");
  EXPECT_EQ(g->link.name, "eth1");
  (void)eth2;

  // Keeping only the first six routes leaves no usable default route.
  host.routes.resize(6);
  EXPECT_EQ(tunnel::defaultGateway(nl).error().text(), "no default gateway");
  std::vector<Route> written;
  // Without a gateway, installBypass still succeeds and writes no routes.
  EXPECT_TRUE(tunnel::installBypass(nl, {"203.0.113.1"}, &written));
  EXPECT_TRUE(written.empty());
}

TEST_F(TunnelTest, CountersSumPeersAndReadZeroWhenClosed) {
  EXPECT_EQ(tun_.Counters().tx, 0u);
  ASSERT_TRUE(tun_.Apply(Config()));
  engine_.getReply =
      "private_key=00\npublic_key=01\nrx_bytes=10\ntx_bytes=20\npublic_key=02\nrx_bytes=5\n"
      "tx_bytes=7\n";
  Traffic t = tun_.Counters();
  // Counters add up every peer: rx 10+5 gives 15, and tx 20+7 gives 27.
  EXPECT_EQ(t.rx, 15u);
  EXPECT_EQ(t.tx, 27u);
  engine_.getFails = Error("read from wireguard-go: timed out");
  // A failed read reports zero, not an error.
  EXPECT_EQ(tun_.Counters().rx, 0u);
  engine_.getFails.reset();
  ASSERT_TRUE(tun_.Teardown(""));
  EXPECT_EQ(tun_.Counters().rx, 0u);
}

TEST(PermOr, PermissionWordsAndErrnos) {
  EXPECT_EQ(permOr(Error::FromErrno("x", EPERM), "step").text(), kPermissionText);
  // Permission errnos are recognised even when they are wrapped with %w.
  EXPECT_EQ(permOr(Error::Wrap("a: %w", Error::FromErrno("x", EACCES)), "step").text(),
            kPermissionText);
  // The permission phrases are also matched in plain text, whatever their case.
  EXPECT_EQ(permOr(Error("netlink: Operation Not Permitted"), "step").text(), kPermissionText);
  EXPECT_EQ(permOr(Error("open: PERMISSION DENIED"), "step").text(), kPermissionText);
  // Any other error gets the step text as a prefix and keeps its errno.
  Error other = permOr(Error::FromErrno("x", EBUSY), "设置虚拟网卡地址失败");
  EXPECT_EQ(other.text(), "设置虚拟网卡地址失败: x: Device or resource busy");
  EXPECT_TRUE(other.HasErrno(EBUSY));
}

}  // namespace
}  // namespace quenby
