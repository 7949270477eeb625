/*
 * Keeps the process's single userspace WireGuard tunnel in line with an InterfaceConfig.
 * linuxTun::Apply, holding mu, rebuilds the TUN and engine device when none is open, the name
 * changed or the engine died. It then sends the buildUAPI text, sets the address and link up,
 * syncs bypass host routes through the default gateway and the tunnel's own routes, and finally
 * syncs NAT. The routes and bypass members record what was written, so later applies and
 * closeLocked remove only what this object added. Host effects go through Effects so tests can
 * replace them, and the free functions at the end forward to DefaultTun.
 */
#include "tunnel/userspace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include "base/strings.h"
#include "tunnel/nat.h"

namespace quenby {

namespace {

constexpr int kScopeLink = 253;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void LogLine(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
}

// Same destination through another gateway or interface gives another key, so a gateway change
// shows up as one removal plus one addition.
std::string BypassKey(const tunnel::Route& r) {
  return r.dst->String() + " via " + r.gateway->String() + " dev " + std::to_string(r.oif);
}

}  // namespace

bool isPermissionError(const Error& err) {
  // The errno is looked for anywhere in the chain; failing that, the text is matched
  // case-insensitively.
  if (err.HasErrno(EPERM) || err.HasErrno(EACCES)) return true;
  std::string text = Lower(err.text());
  return text.find("operation not permitted") != std::string::npos ||
         text.find("permission denied") != std::string::npos;
}

Error permOr(const Error& err, std::string_view step) {
  if (isPermissionError(err)) return Error(kPermissionText);
  return Error::Wrap("%s: %w", err, step);
}

Result<void> setAddressAndUp(tunnel::Netlink& nl, const std::string& name,
                             const std::string& address) {
  auto link = nl.LinkByName(name);
  if (!link) return Fail(link.error());
  auto want = tunnel::ParseCIDR(address);
  if (!want) return Fail(Error::Wrap("parse address %s: %w", want.error(), address));
  // If the existing addresses cannot be read, present stays false and the address is written
  // anyway.
  auto have = nl.Addrs4(*link);
  // Compares printed prefixes, so the same address with another prefix length does not count as
  // present.
  bool present = have && std::any_of(have->begin(), have->end(), [&](const tunnel::IPPrefix& p) {
                   return p.String() == want->String();
                 });
  if (!present) {
    if (auto r = nl.ReplaceAddr(*link, *want); !r) {
      return Fail(Error::Wrap("set address: %w", r.error()));
    }
  }
  // Up is requested on every apply, also when the address was already present.
  if (auto r = nl.SetUp(*link); !r) return Fail(Error::Wrap("link up: %w", r.error()));
  return Ok();
}

namespace tunnel {

std::vector<std::string> wantedRoutes(const InterfaceConfig& cfg) {
  std::string own;
  if (auto a = ParseCIDR(cfg.Address)) own = a->addr.String();
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string text) {
    if (seen.insert(text).second) out.push_back(std::move(text));
  };
  for (const Peer& p : cfg.Peers) {
    std::string ip(TrimSpace(p.VirtualIP));
    if (!ip.empty() && ip != own) add(ip + "/32");
  }
  for (const std::string& r : cfg.ExtraRoutes) {
    std::string text(TrimSpace(r));
    if (!text.empty()) add(std::move(text));
  }
  return out;
}

Result<Gateway> defaultGateway(Netlink& nl) {
  auto routes = nl.Routes4();
  if (!routes) return Fail(routes.error());
  for (const Route& r : *routes) {
    // Only routes with no destination or a /0 destination count as default routes.
    if (r.dst && r.dst->bits > 0) continue;
    if (!r.gateway || r.oif == 0) continue;
    auto link = nl.LinkByIndex(r.oif);
    if (!link) continue;
    // Default routes leaving through these two named links are passed over.
    if (link->name == "tarvik0" || link->name == "vemtotest") continue;
    return Gateway{*r.gateway, *link};
  }
  return Fail(Error("no default gateway"));
}

Result<void> installBypass(Netlink& nl, const std::vector<std::string>& list,
                           std::vector<Route>* installed) {
  if (list.empty()) return Ok();
  auto gw = defaultGateway(nl);
  // With no usable default gateway, or routes that cannot be read, the result is Ok and nothing is
  // installed.
  if (!gw) return Ok();
  for (const std::string& entry : list) {
    auto ip = ParseIP(entry);
    if (!ip) continue;
    IPAddr v4 = ip->Unmap();
    // Entries that are not IP addresses, or not IPv4 after unmapping, are skipped; names are not
    // resolved here.
    if (!v4.Is4()) continue;
    Route r;
    r.dst = IPPrefix{v4, 32};
    r.gateway = gw->addr;
    r.oif = gw->link.index;
    auto rc = nl.ReplaceRoute(r);
    // EEXIST counts as success, and the route is still recorded as written.
    if (!rc && !rc.error().HasErrno(EEXIST)) return Fail(rc.error());
    if (installed != nullptr) installed->push_back(r);
  }
  return Ok();
}

linuxTun::Effects linuxTun::HostEffects() {
  return Effects{
      .engine = NewWireGuardGoEngine(),
      .netlink = OpenNetlink,
      .syncNAT = [](const std::string& name, bool wanted) { return syncNAT(name, wanted); },
      .removeNAT = [](const std::string& name) { (void)removeNAT(name); },
  };
}

linuxTun::linuxTun(Effects effects) : fx_(std::move(effects)) {}

linuxTun::~linuxTun() {
  std::lock_guard lock(mu);
  closeLocked();
}

Result<void> linuxTun::Apply(InterfaceConfig cfg) {
  std::lock_guard lock(mu);
  std::string want = cfg.ifaceName();

  // A device whose engine died cannot be reconfigured; build it anew.
  bool died = dev && !dev->Alive();
  if (died) LogLine("quenby: WireGuard engine for " + name + " stopped; restarting it");
  // Each of these cases first removes the old interface, its routes and its bypass entries, then
  // starts fresh.
  if (!dev || want != name || died) {
    closeLocked();
    auto t = fx_.engine->CreateTun(want, kTunMTU);
    if (!t) return Fail(permOr(t.error(), "创建虚拟网卡失败"));
    // The engine may report a different name; an empty one means the requested name.
    std::string actual = t->name.empty() ? want : t->name;
    t->name = actual;
    auto d = fx_.engine->Start(*t);
    if (!d) return Fail(Error::Wrap("启动内置 WireGuard 失败: %w", d.error()));
    tun = std::move(*t);
    dev = std::move(*d);
    name = actual;
    // A fresh, empty route record for the new interface.
    routes.emplace();
  }

  // The device is configured before the address and routes are put on the interface.
  auto text = buildUAPI(cfg);
  if (!text) return Fail(text.error());
  if (auto r = dev->Set(*text); !r) return Fail(Error::Wrap("配置隧道失败: %w", r.error()));

  auto nl = fx_.netlink();
  // One netlink client is opened per apply and shared by the steps below.
  if (!nl) return Fail(permOr(nl.error(), "设置虚拟网卡地址失败"));
  if (auto r = setAddressAndUp(**nl, name, cfg.Address); !r) {
    return Fail(permOr(r.error(), "设置虚拟网卡地址失败"));
  }
  if (auto r = syncBypassLocked(**nl, cfg.Bypass); !r) {
    return Fail(permOr(r.error(), "保留控制面直连路由失败"));
  }
  if (auto r = syncRoutesLocked(**nl, cfg); !r) return Fail(permOr(r.error(), "添加对端路由失败"));
  // The NAT result is returned as is, without the permOr wrapping.
  return fx_.syncNAT(name, cfg.ProvideNAT);
}

Result<void> linuxTun::syncBypassLocked(Netlink& nl, const std::vector<std::string>& list) {
  std::vector<Route> written;
  auto r = installBypass(nl, list, &written);
  std::map<std::string, Route> now;
  for (const Route& w : written) now.emplace(BypassKey(w), w);
  // On failure, the routes written this time are merged into the record, and existing keys are
  // kept. Nothing old is deleted, so closeLocked can still remove both.
  if (!r) {
    bypass.merge(now);
    return r;
  }
  // A bypass route no longer wanted, or left on a gateway we no longer use,
  // would keep steering that address to where the host no longer is.
  for (const auto& [key, old] : bypass) {
    // Delete failures are ignored; the entry leaves the record either way.
    if (!now.contains(key)) (void)nl.DeleteRoute(old);
  }
  bypass = std::move(now);
  return Ok();
}

Result<void> linuxTun::syncRoutesLocked(Netlink& nl, const InterfaceConfig& cfg) {
  auto link = nl.LinkByName(name);
  if (!link) return Fail(link.error());
  std::vector<std::string> wanted = wantedRoutes(cfg);
  std::set<std::string> wantedSet(wanted.begin(), wanted.end());
  // A record missing after a close starts empty.
  if (!routes) routes.emplace();

  // First removes recorded routes no longer wanted, matching by text as spelled. Only recorded
  // routes are touched, so routes others added stay.
  for (auto it = routes->begin(); it != routes->end();) {
    if (wantedSet.contains(*it)) {
      ++it;
      continue;
    }
    // Recorded text that no longer parses is dropped from the record without a delete.
    if (auto p = ParseCIDR(*it)) {
      (void)nl.DeleteRoute(Route{.dst = p->Masked(), .gateway = std::nullopt, .oif = link->index,
                                 .scope = kScopeLink});
    }
    it = routes->erase(it);
  }

  for (const std::string& text : wanted) {
    auto p = ParseCIDR(text);
    // A wanted entry that is no CIDR fails the apply, and the routes before it stay written and
    // recorded.
    if (!p) return Fail(p.error());
    auto r = nl.ReplaceRoute(Route{.dst = p->Masked(), .gateway = std::nullopt,
                                   .oif = link->index, .scope = kScopeLink});
    if (!r && !r.error().HasErrno(EEXIST)) {
      return Fail(Error::Wrap("添加路由 %s 失败: %w", r.error(), text));
    }
    routes->insert(text);
  }
  return Ok();
}

void linuxTun::closeLocked() {
  // The name is saved because it is cleared at the end, after the device is closed and the link is
  // deleted.
  std::string old = name;
  if (dev) {
    dev->Close();
    dev.reset();
  }
  tun.reset();
  // Netlink is opened only when there is something to remove. If opening fails, the link and
  // bypass routes stay on the host, but the records are still cleared.
  if (!old.empty() || !bypass.empty()) {
    auto nl = fx_.netlink();
    if (!old.empty()) {
      fx_.removeNAT(old);
      if (nl) {
        if (auto link = (*nl)->LinkByName(old)) (void)(*nl)->DeleteLink(*link);
      }
    }
    // Bypass routes point at the gateway of the moment; left behind they
    // cut the host off from the control server once it changes networks.
    if (nl) {
      for (const auto& [key, r] : bypass) (void)(*nl)->DeleteRoute(r);
    }
  }
  bypass.clear();
  routes.reset();
  name.clear();
}

Result<void> linuxTun::Teardown(const std::string& want) {
  std::lock_guard lock(mu);
  // A different name is ignored only while an interface is open; an empty name, or nothing open,
  // leads to a close.
  if (!want.empty() && !name.empty() && want != name) return Ok();
  closeLocked();
  return Ok();
}

Traffic linuxTun::Counters() {
  std::lock_guard lock(mu);
  // No device or a failed get gives zero totals.
  if (!dev) return {};
  auto text = dev->Get();
  if (!text) return {};
  return sumTraffic(*text);
}

std::set<std::string> linuxTun::RecordedRoutes() {
  std::lock_guard lock(mu);
  // Returns a copy, empty when no record exists.
  return routes.value_or(std::set<std::string>{});
}

std::string linuxTun::Name() {
  std::lock_guard lock(mu);
  return name;
}

linuxTun& DefaultTun() {
  // Never destroyed: the service tears the tunnel down explicitly, and a
  // destructor at exit would race with threads still inside an apply.
  static linuxTun* tun = new linuxTun(linuxTun::HostEffects());
  return *tun;
}

}  // namespace tunnel

Result<void> ApplyUserspace(InterfaceConfig cfg) { return tunnel::DefaultTun().Apply(std::move(cfg)); }

Result<void> TeardownUserspace(const std::string& name) { return tunnel::DefaultTun().Teardown(name); }

Traffic TunnelCounters() { return tunnel::DefaultTun().Counters(); }

void CleanupStaleTunnel(const std::string& name) {
  // The leftover engine is stopped before its NAT rules are cleared.
  tunnel::StopLeftoverEngine(name);
  CleanupStaleNAT(name);
}

}  // namespace quenby
