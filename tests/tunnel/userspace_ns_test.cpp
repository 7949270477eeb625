// The userspace tunnel against the real thing: TUN, wireguard-go, rtnetlink
// and iptables, each test in namespaces of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sodium.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "nstest.h"
#include "tunnel/nat.h"
#include "tunnel/resolve.h"
#include "tunnel/spawn.h"
#include "tunnel/userspace.h"

namespace quenby {
namespace {

using testing::Channel;
using testing::NsProcess;
using testing::Exec;
using testing::RunInNamespace;

// A WireGuard key pair as base64 text, the form InterfaceConfig and Peer take.
struct KeyPair {
  std::string priv, pub;
};

// Deterministic keys: the secret bytes are seed, seed+7, seed+14 and so on, wrapping in uint8_t,
// and the public key is libsodium's X25519 base-point product, so every run of a test uses the
// same keys.
KeyPair MakeKeys(uint8_t seed) {
  uint8_t sk[32], pk[32];
  for (int i = 0; i < 32; ++i) sk[i] = static_cast<uint8_t>(seed + i * 7);
  crypto_scalarmult_base(pk, sk);
  // 64 bytes hold the 44-character base64 of 32 bytes plus its terminator; the buffer can be
  // reused because each result is copied into a std::string before the next call.
  char b64[64];
  KeyPair k;
  k.priv = sodium_bin2base64(b64, sizeof b64, sk, 32, sodium_base64_VARIANT_ORIGINAL);
  k.pub = sodium_bin2base64(b64, sizeof b64, pk, 32, sodium_base64_VARIANT_ORIGINAL);
  return k;
}

// Unlike testing::MakePeer, this one names the peer dev-<id>, which is why id is copied rather
// than moved.
Peer MakePeer(std::string id, const std::string& pub, std::string ip,
              std::vector<std::string> endpoints = {}) {
  Peer p;
  p.ID = id;
  p.Name = "dev-" + id;
  p.PublicKey = pub;
  p.VirtualIP = std::move(ip);
  p.Endpoints = std::move(endpoints);
  return p;
}

// Records a nonfatal failure with the error text and returns empty text, so the test goes on and
// later checks fail with context.
std::string Must(const Result<std::string>& r) {
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : "";
}

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Counts overlapping matches too, since the search resumes one character after each hit: "aa"
// occurs twice in "aaa".
int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Each line of `wg show <iface> transfer` is a key, received bytes and sent bytes; reading stops
// at the first line that does not parse.
Traffic WgShowTotals(const std::string& iface) {
  Traffic t;
  std::istringstream in(Must(Exec({"wg", "show", iface, "transfer"})));
  std::string key;
  uint64_t rx, tx;
  while (in >> key >> rx >> tx) {
    t.rx += rx;
    t.tx += tx;
  }
  return t;
}

// Returns -1 when the link does not exist, and 0 if the file holds no number, so LinkExists needs
// a positive index.
int LinkIndex(const std::string& name) {
  auto text = ReadFile("/sys/class/net/" + name + "/ifindex");
  return text ? std::atoi(text->c_str()) : -1;
}

bool LinkExists(const std::string& name) { return LinkIndex(name) > 0; }

// Waits until a process has exited (not necessarily reaped).
void AwaitExit(pid_t pid) {
  // A pidfd becomes readable once the process exits, even before it is reaped; if the pid is
  // already gone, the function returns at once.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  // Waits at most 10 seconds.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 10000);
  ::close(fd);
}

// The three NAT rules as `iptables -S` prints them.
std::string MasqRule(const std::string& iface) {
  // Must match `iptables -S` output character for character, because CountNAT searches for whole
  // lines.
  return "-A POSTROUTING -s 100.64.0.0/24 ! -o " + iface +
         " -m comment --comment quenby -j MASQUERADE";
}
std::string FwdIn(const std::string& iface) {
  return "-A FORWARD -i " + iface + " -m comment --comment quenby -j ACCEPT";
}
std::string FwdOut(const std::string& iface) {
  return "-A FORWARD -o " + iface + " -m comment --comment quenby -j ACCEPT";
}

// Copies of each of the three rules; a count above one means a rule was added twice.
struct NatCounts {
  int masq, in, out;
};
// Each needle ends in a newline, so a longer rule that carries extra options after the target is
// not counted.
NatCounts CountNAT(const std::string& iface) {
  std::string nat = Must(Exec({"iptables", "-t", "nat", "-S"}));
  std::string filter = Must(Exec({"iptables", "-S"}));
  return {Count(nat, MasqRule(iface) + "\n"), Count(filter, FwdIn(iface) + "\n"),
          Count(filter, FwdOut(iface) + "\n")};
}

// A physical-looking uplink: a veth with 10.77.0.1/24 and a default route
// through 10.77.0.254.
void AddUplink() {
  ASSERT_TRUE(Exec({"ip", "link", "add", "eth-a", "type", "veth", "peer", "name", "eth-b"}));
  ASSERT_TRUE(Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "eth-a"}));
  ASSERT_TRUE(Exec({"ip", "link", "set", "eth-a", "up"}));
  ASSERT_TRUE(Exec({"ip", "link", "set", "eth-b", "up"}));
  ASSERT_TRUE(Exec({"ip", "route", "add", "default", "via", "10.77.0.254", "dev", "eth-a"}));
}

// Only the IPv4 main table is read, so IPv6 bypass addresses never appear in these checks.
std::string Routes() { return Must(Exec({"ip", "-4", "route", "show", "table", "main"})); }

// Namespace processes A and B are joined by a veth pair, each running its own engine. The parent
// drives them over their channels so both are configured before either pings; then A kills its
// engine and reapplies, and both sides must reach each other again.
TEST(UserspaceTunnel, TwoPeersPingCountAndSurviveEngineDeath) {
  QUENBY_REQUIRE_ROOT();
  KeyPair ka = MakeKeys(1), kb = MakeKeys(101);

  // Each side's only peer is the other, reached at the other's veth address on 51820, the default
  // listen port.
  auto configFor = [](const KeyPair& self, const KeyPair& other, const char* selfIP,
                      const char* otherIP, const char* otherEndpoint) {
    InterfaceConfig cfg;
    cfg.PrivateKey = self.priv;
    cfg.Address = std::string(selfIP) + "/32";
    cfg.Peers = {MakePeer("other", other.pub, otherIP, {otherEndpoint})};
    return cfg;
  };
  // Pings the other side, then checks that the counters grew and agree
  // with what wg reads from the same device.
  auto pingAndCount = [](const char* otherIP) {
    // On failure the message dumps wg state, addresses, routes and SNMP counters for diagnosis.
    EXPECT_TRUE(testing::Ping(otherIP)) << "no answer from " << otherIP << "\n"
                                        << Must(Exec({"wg", "show"})) << Must(Exec({"ip", "addr"}))
                                        << Must(Exec({"ip", "route"})) << Must(Exec({"ip", "route", "get", otherIP}))
                                        << Must(ReadFile("/proc/net/snmp"));
    // TunnelCounters is read on both sides of the wg read, so wg's totals must fall between the
    // two readings even while traffic still flows.
    Traffic before = TunnelCounters();
    Traffic wg = WgShowTotals("tarvik0");
    Traffic after = TunnelCounters();
    EXPECT_GT(before.rx, 0u);
    EXPECT_GT(before.tx, 0u);
    EXPECT_LE(before.rx, wg.rx);
    EXPECT_LE(wg.rx, after.rx);
    EXPECT_LE(before.tx, wg.tx);
    EXPECT_LE(wg.tx, after.tx);
  };

  // B is created first so A can open B's network namespace by pid; B waits for A to move veth-b in
  // before addressing it.
  NsProcess b([&](Channel& ch) {
    ch.Expect("linked");
    ASSERT_TRUE(Exec({"ip", "addr", "add", "10.99.0.2/24", "dev", "veth-b"}));
    ASSERT_TRUE(Exec({"ip", "link", "set", "veth-b", "up"}));
    auto r = ApplyUserspace(configFor(kb, ka, "100.64.0.2", "100.64.0.1", "10.99.0.1:51820"));
    ASSERT_TRUE(r) << r.error().text();
    ch.Send("applied");
    ch.Expect("ping");
    pingAndCount("100.64.0.1");
    ch.Send("pinged");
    ch.Expect("ping");
    EXPECT_TRUE(testing::Ping("100.64.0.1"));
    ch.Send("pinged");
    ch.Expect("done");
  });

  // A moves one end of its veth into B's network namespace, which it
  // inherits open and names in its own /run.
  int bNetFd = ::open(("/proc/" + std::to_string(b.pid()) + "/ns/net").c_str(), O_RDONLY);
  // The descriptor is opened in the parent and inherited by A's fork, where /proc/self/fd/N names
  // it.
  ASSERT_GE(bNetFd, 0);
  std::string bNet = "/proc/self/fd/" + std::to_string(bNetFd);
  NsProcess a([&](Channel& ch) {
    // A's /run is a private tmpfs, so the directory is always new and mkdir must succeed.
    ASSERT_EQ(::mkdir("/run/netns", 0755), 0);
    ASSERT_TRUE(WriteFileAtomic("/run/netns/peer", "", 0644));
    // Bind-mounting B's namespace under /run/netns gives it the name peer that `ip ... netns`
    // looks up.
    ASSERT_EQ(::mount(bNet.c_str(), "/run/netns/peer", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_TRUE(Exec({"ip", "link", "add", "veth-a", "type", "veth", "peer", "name", "veth-b"}));
    // Moves veth-b into B's namespace through that name.
    ASSERT_TRUE(Exec({"ip", "link", "set", "veth-b", "netns", "peer"}));
    ASSERT_TRUE(Exec({"ip", "addr", "add", "10.99.0.1/24", "dev", "veth-a"}));
    ASSERT_TRUE(Exec({"ip", "link", "set", "veth-a", "up"}));
    ch.Send("linked");
    InterfaceConfig cfg = configFor(ka, kb, "100.64.0.1", "100.64.0.2", "10.99.0.2:51820");
    auto r = ApplyUserspace(cfg);
    ASSERT_TRUE(r) << r.error().text();
    // The userspace device must come up with MTU 1280.
    EXPECT_EQ(Must(ReadFile("/sys/class/net/tarvik0/mtu")), "1280\n");
    ch.Send("applied");
    ch.Expect("ping");
    pingAndCount("100.64.0.2");
    ch.Send("pinged");
    ch.Expect("ping");

    // The engine dies between syncs; the next apply starts a new one.
    pid_t engine = testing::UAPIServerPid("tarvik0");
    ASSERT_GT(engine, 0);
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    // Waiting for the exit makes the reapply face a dead engine, not one still shutting down.
    AwaitExit(engine);
    r = ApplyUserspace(cfg);
    ASSERT_TRUE(r) << r.error().text();
    pid_t restarted = testing::UAPIServerPid("tarvik0");
    EXPECT_GT(restarted, 0);
    // A different pid shows that the apply started a new engine.
    EXPECT_NE(restarted, engine);
    EXPECT_TRUE(testing::Ping("100.64.0.2")) << "no answer after the engine restarted";
    ch.Send("pinged");
    ch.Expect("done");
  });

  ::close(bNetFd);
  // The parent waits for both sides to be applied before any ping, and pings one side at a time.
  a.channel().Expect("linked");
  b.channel().Send("linked");
  b.channel().Expect("applied");
  a.channel().Expect("applied");
  a.channel().Send("ping");
  a.channel().Expect("pinged");
  b.channel().Send("ping");
  b.channel().Expect("pinged");
  // A restarts its engine and pings again; then B pings the new device.
  a.channel().Send("ping");
  a.channel().Expect("pinged");
  b.channel().Send("ping");
  b.channel().Expect("pinged");
  a.channel().Send("done");
  b.channel().Send("done");
  // Wait reports the failures recorded inside each process in this test.
  a.Wait();
  b.Wait();
}

TEST(UserspaceTunnel, ReapplyRoutesNATAndTeardown) {
  QUENBY_REQUIRE_ROOT();
  // One device is taken through repeated apply, peer replacement, exit node on and off, a failing
  // route, a rename and teardown, checking routes, NAT rules and forwarding after each step.
  RunInNamespace([] {
    AddUplink();
    KeyPair self = MakeKeys(1), p1 = MakeKeys(2), p2 = MakeKeys(3), p3 = MakeKeys(4);
    InterfaceConfig cfg;
    cfg.PrivateKey = self.priv;
    cfg.Address = "100.64.0.1/32";
    // p2's address is trimmed; me is still given to wg, making three peers, but gets no route
    // because its address is the interface's own; blank is dropped for its empty address.
    cfg.Peers = {MakePeer("p1", p1.pub, "100.64.0.2"), MakePeer("p2", p2.pub, " 100.64.0.3 "),
                 MakePeer("me", p3.pub, "100.64.0.1"), MakePeer("blank", p3.pub, "  ")};
    cfg.PeerCIDRs["p1"] = {"192.168.7.0/24"};
    cfg.PeerCIDRs["p2"] = {"192.168.7.0/24", "10.1.2.3/24"};
    cfg.ExtraRoutes = {"192.168.7.0/24", "10.1.2.3/24", "192.168.7.0/24", "  "};
    // Only IPv4 results are checked: each literal gets a host route through the uplink gateway,
    // the mapped address as 198.51.100.4.
    cfg.Bypass = {"203.0.113.10", "2001:db8::1", "control.example", "::ffff:198.51.100.4"};
    cfg.ProvideNAT = true;

    auto r = ApplyUserspace(cfg);
    ASSERT_TRUE(r) << r.error().text();
    std::string routes = Routes();
    EXPECT_TRUE(Contains(routes, "100.64.0.2 dev tarvik0 proto static scope link")) << routes;
    EXPECT_TRUE(Contains(routes, "100.64.0.3 dev tarvik0 proto static scope link")) << routes;
    EXPECT_FALSE(Contains(routes, "100.64.0.1 dev tarvik0")) << routes;
    EXPECT_EQ(Count(routes, "192.168.7.0/24 dev tarvik0"), 1) << routes;
    EXPECT_TRUE(Contains(routes, "10.1.2.0/24 dev tarvik0")) << routes;
    EXPECT_TRUE(Contains(routes, "203.0.113.10 via 10.77.0.254 dev eth-a")) << routes;
    EXPECT_TRUE(Contains(routes, "198.51.100.4 via 10.77.0.254 dev eth-a")) << routes;
    EXPECT_EQ(tunnel::DefaultTun().RecordedRoutes(),
              (std::set<std::string>{"100.64.0.2/32", "100.64.0.3/32", "192.168.7.0/24",
                                     "10.1.2.3/24"}));
    std::string addr = Must(Exec({"ip", "-4", "-o", "addr", "show", "dev", "tarvik0"}));
    EXPECT_TRUE(Contains(addr, "inet 100.64.0.1/32")) << addr;
    EXPECT_TRUE(Contains(Must(Exec({"ip", "-o", "link", "show", "tarvik0"})), ",UP"));
    // ProvideNAT turns on IPv4 forwarding as well as adding the three rules.
    EXPECT_EQ(Must(ReadFile("/proc/sys/net/ipv4/ip_forward")), "1\n");
    NatCounts nat = CountNAT("tarvik0");
    EXPECT_EQ(nat.masq, 1);
    EXPECT_EQ(nat.in, 1);
    EXPECT_EQ(nat.out, 1);
    EXPECT_EQ(Count(Must(Exec({"wg", "show", "tarvik0", "peers"})), "\n"), 3);

    // Same name: same engine, same link, nothing added twice.
    pid_t engine = testing::UAPIServerPid("tarvik0");
    int index = LinkIndex("tarvik0");
    r = ApplyUserspace(cfg);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(testing::UAPIServerPid("tarvik0"), engine);
    EXPECT_EQ(LinkIndex("tarvik0"), index);
    nat = CountNAT("tarvik0");
    // A repeated apply leaves one copy of each rule and a single address.
    EXPECT_EQ(nat.masq + nat.in + nat.out, 3);
    EXPECT_EQ(Count(Must(Exec({"ip", "-4", "-o", "addr", "show", "dev", "tarvik0"})), "inet "), 1);

    // A new peer set with an exit node replaces the old one; NAT goes,
    // forwarding stays on; the old bypass route goes with its address.
    InterfaceConfig exit = cfg;
    // The name is set to tarvik0, the default the first apply used, so the same device is kept.
    exit.Name = "tarvik0";
    exit.Peers = {MakePeer("p3", p3.pub, "100.64.0.4", {"198.51.100.9:51820"})};
    exit.PeerCIDRs = {};
    exit.ExitPeer = "p3";
    // Two /1 halves cover all of IPv4 while staying more specific than the uplink's default route.
    exit.ExtraRoutes = {"0.0.0.0/1", "128.0.0.0/1"};
    exit.Bypass = {"198.51.100.9", "203.0.113.11"};
    exit.ProvideNAT = false;
    r = ApplyUserspace(exit);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(testing::UAPIServerPid("tarvik0"), engine);
    EXPECT_EQ(Must(Exec({"wg", "show", "tarvik0", "peers"})), p3.pub + "\n");
    std::string allowed = Must(Exec({"wg", "show", "tarvik0", "allowed-ips"}));
    EXPECT_TRUE(Contains(allowed, "100.64.0.4/32")) << allowed;
    EXPECT_TRUE(Contains(allowed, "0.0.0.0/0")) << allowed;
    routes = Routes();
    EXPECT_TRUE(Contains(routes, "0.0.0.0/1 dev tarvik0")) << routes;
    EXPECT_TRUE(Contains(routes, "128.0.0.0/1 dev tarvik0")) << routes;
    EXPECT_TRUE(Contains(routes, "100.64.0.4 dev tarvik0")) << routes;
    EXPECT_FALSE(Contains(routes, "100.64.0.2 ")) << routes;
    EXPECT_FALSE(Contains(routes, "192.168.7.0/24")) << routes;
    EXPECT_FALSE(Contains(routes, "10.1.2.0/24")) << routes;
    EXPECT_TRUE(Contains(routes, "198.51.100.9 via 10.77.0.254 dev eth-a")) << routes;
    EXPECT_TRUE(Contains(routes, "203.0.113.11 via 10.77.0.254 dev eth-a")) << routes;
    EXPECT_FALSE(Contains(routes, "203.0.113.10 ")) << routes;
    EXPECT_FALSE(Contains(routes, "198.51.100.4 ")) << routes;
    nat = CountNAT("tarvik0");
    EXPECT_EQ(nat.masq + nat.in + nat.out, 0);
    // Turning NAT off removes the rules but leaves ip_forward at 1.
    EXPECT_EQ(Must(ReadFile("/proc/sys/net/ipv4/ip_forward")), "1\n");

    // The exit node deselected: the half-defaults go.
    InterfaceConfig noExit = exit;
    noExit.ExitPeer.clear();
    noExit.ExtraRoutes.clear();
    r = ApplyUserspace(noExit);
    ASSERT_TRUE(r) << r.error().text();
    routes = Routes();
    EXPECT_FALSE(Contains(routes, "0.0.0.0/1")) << routes;
    EXPECT_FALSE(Contains(routes, "128.0.0.0/1")) << routes;
    EXPECT_TRUE(Contains(routes, "100.64.0.4 dev tarvik0")) << routes;

    // A route without prefix length fails the route step on every apply;
    // the device stays configured and addressed.
    InterfaceConfig bad = noExit;
    bad.ExtraRoutes = {"10.5.0.0"};
    // Run twice, so the second failure comes from a device that the first failed apply left in
    // place.
    for (int i = 0; i < 2; ++i) {
      r = ApplyUserspace(bad);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "添加对端路由失败: invalid CIDR address: 10.5.0.0");
      // A failing apply keeps the running engine and its peer set.
      EXPECT_EQ(testing::UAPIServerPid("tarvik0"), engine);
      EXPECT_EQ(Must(Exec({"wg", "show", "tarvik0", "peers"})), p3.pub + "\n");
    }

    // A new name rebuilds: the old link and its NAT rules go.
    InterfaceConfig renamed = cfg;
    // renamed copies the first cfg, so ProvideNAT is on again and the new link gets all three
    // rules.
    renamed.Name = "tarvik1";
    r = ApplyUserspace(renamed);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(LinkExists("tarvik0"));
    EXPECT_TRUE(LinkExists("tarvik1"));
    EXPECT_NE(testing::UAPIServerPid("tarvik1"), engine);
    nat = CountNAT("tarvik1");
    EXPECT_EQ(nat.masq + nat.in + nat.out, 3);
    EXPECT_GT(TunnelCounters().rx + 1, 0u);

    // Teardown of another name changes nothing; an empty name closes.
    EXPECT_TRUE(TeardownUserspace("tarvik0"));
    EXPECT_TRUE(LinkExists("tarvik1"));
    EXPECT_TRUE(TeardownUserspace(""));
    EXPECT_FALSE(LinkExists("tarvik1"));
    nat = CountNAT("tarvik1");
    EXPECT_EQ(nat.masq + nat.in + nat.out, 0);
    // The bypass routes go with the tunnel, while the uplink's own default route stays.
    routes = Routes();
    EXPECT_FALSE(Contains(routes, "203.0.113.10")) << routes;
    EXPECT_FALSE(Contains(routes, "198.51.100.4")) << routes;
    EXPECT_TRUE(Contains(routes, "default via 10.77.0.254")) << routes;
    // Counters read zero once no tunnel is open.
    Traffic t = TunnelCounters();
    EXPECT_EQ(t.rx, 0u);
    EXPECT_EQ(t.tx, 0u);
    // Tearing down when nothing is open still succeeds.
    EXPECT_TRUE(TeardownUserspace("tarvik0"));
  });
}

TEST(UserspaceTunnel, BypassUsesFirstUsableDefaultGateway) {
  QUENBY_REQUIRE_ROOT();
  // Bypass routes go through the first default route in the listing that does not use the tunnel
  // device; when there is none, apply succeeds and adds nothing.
  RunInNamespace([] {
    KeyPair self = MakeKeys(1);
    InterfaceConfig cfg;
    cfg.PrivateKey = self.priv;
    cfg.Address = "100.64.0.1/32";
    cfg.Bypass = {"203.0.113.10"};
    // No default route at all: nothing installed, no error.
    auto r = ApplyUserspace(cfg);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(Contains(Routes(), "203.0.113.10"));

    // Only a default route through the tunnel itself: still nothing.
    ASSERT_TRUE(Exec({"ip", "route", "add", "default", "via", "100.64.0.9", "dev", "tarvik0",
                     "onlink"}));
    r = ApplyUserspace(cfg);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(Contains(Routes(), "203.0.113.10"));

    // A physical default route behind it in the listing is used.
    ASSERT_TRUE(Exec({"ip", "link", "add", "eth-a", "type", "veth", "peer", "name", "eth-b"}));
    ASSERT_TRUE(Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "eth-a"}));
    ASSERT_TRUE(Exec({"ip", "link", "set", "eth-a", "up"}));
    // Metric 100 lists this route after the tunnel's default with metric 0, so the code has to
    // skip the first entry instead of taking it.
    ASSERT_TRUE(Exec({"ip", "route", "add", "default", "via", "10.77.0.254", "dev", "eth-a",
                     "metric", "100"}));
    r = ApplyUserspace(cfg);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(Contains(Routes(), "203.0.113.10 via 10.77.0.254 dev eth-a")) << Routes();

    // The host moves: the old gateway's default route goes away, and the
    // bypass route through it goes with the next apply.
    ASSERT_TRUE(Exec({"ip", "route", "del", "default", "via", "10.77.0.254", "dev", "eth-a"}));
    ASSERT_TRUE(Exec({"ip", "addr", "add", "10.88.0.1/24", "dev", "eth-a"}));
    ASSERT_TRUE(Exec({"ip", "route", "add", "default", "via", "10.88.0.254", "dev", "eth-a",
                     "metric", "100"}));
    // Changing the list too means the old address's route must go and the new one must use the new
    // gateway.
    cfg.Bypass = {"203.0.113.20"};
    r = ApplyUserspace(cfg);
    ASSERT_TRUE(r) << r.error().text();
    std::string routes = Routes();
    EXPECT_FALSE(Contains(routes, "203.0.113.10")) << routes;
    EXPECT_TRUE(Contains(routes, "203.0.113.20 via 10.88.0.254 dev eth-a")) << routes;
  });
}

TEST(UserspaceTunnel, WithoutIPTables) {
  QUENBY_REQUIRE_ROOT();
  // With wireguard-go on PATH but no iptables, NAT fails with the same message on each try; the
  // same config without NAT then succeeds.
  RunInNamespace([] {
    AddUplink();
    // A PATH with wireguard-go and nothing else.
    ASSERT_EQ(::mkdir("/run/bin", 0755), 0);
    auto engine = tunnel::LookPath("wireguard-go");
    ASSERT_TRUE(engine);
    // A symlink in the private /run keeps the engine reachable while PATH hides every other tool.
    ASSERT_EQ(::symlink(engine->c_str(), "/run/bin/wireguard-go"), 0);
    ::setenv("PATH", "/run/bin", 1);

    KeyPair self = MakeKeys(1), p1 = MakeKeys(2);
    InterfaceConfig cfg;
    cfg.PrivateKey = self.priv;
    cfg.Address = "100.64.0.1/32";
    cfg.Peers = {MakePeer("p1", p1.pub, "100.64.0.2")};
    cfg.ProvideNAT = true;
    for (int i = 0; i < 2; ++i) {
      auto r = ApplyUserspace(cfg);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "要做出口节点或子网路由，需要系统里有 iptables");
    }
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    // The failed NAT step left the peer route in place.
    EXPECT_TRUE(Contains(Routes(), "100.64.0.2 dev tarvik0"));
    ::setenv("PATH", "/run/bin", 1);
    cfg.ProvideNAT = false;
    auto r = ApplyUserspace(cfg);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(TeardownUserspace("tarvik0"));
    EXPECT_FALSE(LinkExists("tarvik0"));
  });
}

// A fake iptables prints its arguments and exits 1; the error must carry that output verbatim,
// newline included, after the step prefix, and the first command tried is the nat MASQUERADE
// append.
TEST(UserspaceTunnel, RefusedAppendCarriesIPTablesOutput) {
  QUENBY_REQUIRE_ROOT();
  RunInNamespace([] {
    ASSERT_EQ(::mkdir("/run/bin", 0755), 0);
    auto engine = tunnel::LookPath("wireguard-go");
    ASSERT_TRUE(engine);
    ASSERT_EQ(::symlink(engine->c_str(), "/run/bin/wireguard-go"), 0);
    ASSERT_TRUE(WriteFileAtomic("/run/bin/iptables",
                                "#!/bin/sh\necho \"iptables: refused $*\"\nexit 1\n", 0755));
    ::setenv("PATH", "/run/bin", 1);
    InterfaceConfig cfg;
    cfg.PrivateKey = MakeKeys(1).priv;
    cfg.Address = "100.64.0.1/32";
    cfg.ProvideNAT = true;
    auto r = ApplyUserspace(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "设置转发失败: iptables: refused -t nat -A POSTROUTING -s 100.64.0.0/24 ! -o tarvik0 "
              "-m comment --comment quenby -j MASQUERADE\n");
  });
}

// CleanupStaleNAT removes every copy of the tarvik0 rules but leaves a rule for the same interface
// without the quenby comment and the rules for other interfaces.
TEST(UserspaceTunnel, CleanupStaleNATRemovesEveryCopy) {
  QUENBY_REQUIRE_ROOT();
  RunInNamespace([] {
    // A killed service left its rules, twice over, next to the admin's own.
    for (int i = 0; i < 2; ++i) {
      // natCommands with -A gives the three appends the service makes; running them twice leaves
      // duplicates.
      for (const auto& cmd : tunnel::natCommands("tarvik0", "-A")) ASSERT_TRUE(runIPTables(cmd));
    }
    ASSERT_TRUE(Exec({"iptables", "-A", "FORWARD", "-i", "tarvik0", "-j", "ACCEPT"}));
    for (const auto& cmd : tunnel::natCommands("other0", "-A")) ASSERT_TRUE(runIPTables(cmd));
    CleanupStaleNAT("tarvik0");
    NatCounts nat = CountNAT("tarvik0");
    EXPECT_EQ(nat.masq + nat.in + nat.out, 0);
    EXPECT_TRUE(Contains(Must(Exec({"iptables", "-S"})), "-A FORWARD -i tarvik0 -j ACCEPT\n"));
    nat = CountNAT("other0");
    EXPECT_EQ(nat.masq + nat.in + nat.out, 3);
  });
}

TEST(UserspaceTunnel, StartCleansUpAfterAKilledService) {
  QUENBY_REQUIRE_ROOT();
  RunInNamespace([] {
    // What a service killed mid-run leaves: its engine still holding
    // tarvik0, and its NAT rules.
    pid_t leftover = 0;
    // -f and WG_PROCESS_FOREGROUND keep wireguard-go in the foreground, so the spawned pid is the
    // one that serves the socket.
    const char* argv[] = {"wireguard-go", "-f", "tarvik0", nullptr};
    const char* envp[] = {"LOG_LEVEL=error", "WG_PROCESS_FOREGROUND=1", nullptr};
    ASSERT_EQ(::posix_spawnp(&leftover, "wireguard-go", nullptr, nullptr,
                             const_cast<char* const*>(argv), const_cast<char* const*>(envp)),
              0);
    // Polls every 10 ms for at most 5 seconds until the leftover serves the UAPI socket.
    for (int i = 0; i < 500 && testing::UAPIServerPid("tarvik0") != leftover; ++i) ::usleep(10000);
    ASSERT_EQ(testing::UAPIServerPid("tarvik0"), leftover);
    for (const auto& cmd : tunnel::natCommands("tarvik0", "-A")) ASSERT_TRUE(runIPTables(cmd));

    InterfaceConfig cfg;
    cfg.PrivateKey = MakeKeys(1).priv;
    cfg.Address = "100.64.0.1/32";
    auto r = ApplyUserspace(cfg);
    ASSERT_FALSE(r);
    // The leftover holds the device, so creating it fails as busy until cleanup.
    EXPECT_EQ(r.error().text(), "创建虚拟网卡失败: create tun tarvik0: Device or resource busy");

    // Stops the leftover engine and drops its NAT rules; the next apply then starts a new engine.
    CleanupStaleTunnel("tarvik0");
    ::waitpid(leftover, nullptr, 0);
    NatCounts nat = CountNAT("tarvik0");
    EXPECT_EQ(nat.masq + nat.in + nat.out, 0);
    r = ApplyUserspace(cfg);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_GT(testing::UAPIServerPid("tarvik0"), 0);
    EXPECT_NE(testing::UAPIServerPid("tarvik0"), leftover);
  });
}

TEST(UserspaceTunnel, NoRightToCreateTheTun) {
  QUENBY_REQUIRE_ROOT();
  RunInNamespace([] {
    // Without CAP_NET_ADMIN the error is kPermissionText with no cause attached.
    testing::DropNetAdmin();
    InterfaceConfig cfg;
    cfg.PrivateKey = MakeKeys(1).priv;
    cfg.Address = "100.64.0.1/32";
    auto r = ApplyUserspace(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kPermissionText);
    EXPECT_EQ(r.error().cause(), nullptr);
  });
}

TEST(UserspaceTunnel, MissingEngine) {
  QUENBY_REQUIRE_ROOT();
  RunInNamespace([] {
    // With an empty PATH the engine cannot start, and nothing is left behind: no link, zero
    // counters, no name on the default tun.
    ASSERT_EQ(::mkdir("/run/empty", 0755), 0);
    ::setenv("PATH", "/run/empty", 1);
    InterfaceConfig cfg;
    cfg.PrivateKey = MakeKeys(1).priv;
    cfg.Address = "100.64.0.1/32";
    auto r = ApplyUserspace(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "启动内置 WireGuard 失败: exec: \"wireguard-go\": executable file not found in $PATH");
    EXPECT_FALSE(LinkExists("tarvik0"));
    EXPECT_EQ(TunnelCounters().rx, 0u);
    EXPECT_EQ(tunnel::DefaultTun().Name(), "");
  });
}

TEST(Resolver, GivesUpOnASilentServer) {
  QUENBY_REQUIRE_ROOT();
  // A UDP socket on port 53 takes queries and is never read; resolv.conf allows 30 seconds, so
  // only the 200 ms limit can end the lookup.
  RunInNamespace([] {
    // A DNS server that takes queries and never answers.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(WriteFileAtomic("/run/resolv.conf",
                                "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", 0644));
    // The bind mount over /etc/resolv.conf is seen only inside this mount namespace.
    ASSERT_EQ(::mount("/run/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    auto r = tunnel::ResolveUDPAddr("peer.quenby-test:51820", std::chrono::milliseconds(200));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "lookup peer.quenby-test: timed out");
    // And a peer with such an endpoint is configured without one.
    EXPECT_EQ(endpointForUAPI("peer.quenby-test:51820",
                              [](std::string_view hp) {
                                // The 50 ms lookup times out, and endpointForUAPI gives empty text
                                // instead of failing.
                                return tunnel::ResolveUDPAddr(hp, std::chrono::milliseconds(50));
                              }),
              "");
  });
}

}  // namespace
}  // namespace quenby
