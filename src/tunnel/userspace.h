// The userspace tunnel: one WireGuard device per process on the TUN
// interface, brought in line with an InterfaceConfig on every sync.
//
// Lock order: the tunnel lock is the innermost lock. A caller may hold its
// own lock (the runtime's, while it reads the counters) when calling in
// here; code under the tunnel lock never calls out to take another.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "tunnel/config.h"
#include "tunnel/engine.h"
#include "tunnel/netlink.h"
#include "tunnel/uapi.h"

namespace quenby {

// The runtime's apply function: device, configuration, address, bypass and
// tunnel routes, NAT.
Result<void> ApplyUserspace(InterfaceConfig cfg);
// The runtime's teardown function. A name other than the open interface's
// changes nothing; an empty one closes whatever is open. Never fails.
Result<void> TeardownUserspace(const std::string& name);
// Bytes received and sent over all peers; zeros when closed or unreadable.
Traffic TunnelCounters();

// Clears what a killed service left behind for the interface: its
// wireguard-go (which holds the TUN) and its NAT rules, every copy. Call once
// at service start, before the first apply. Never fails.
void CleanupStaleTunnel(const std::string& name);

// Shared with the kernel path.
Result<void> setAddressAndUp(tunnel::Netlink& nl, const std::string& name,
                             const std::string& address);
// EPERM/EACCES anywhere in the chain, or the usual words in the text.
bool isPermissionError(const Error& err);
// The permission text for a permission failure, else "<step>: <cause>".
Error permOr(const Error& err, std::string_view step);

inline constexpr const char* kPermissionText =
    "没有权限创建虚拟网卡。请用 root 运行，或为程序授予 CAP_NET_ADMIN。例如：sudo systemctl restart quenby";

namespace tunnel {

// Routes to add, in order, for a configuration: peers' /32s (not our own
// address) and the extra routes, trimmed, each once.
std::vector<std::string> wantedRoutes(const InterfaceConfig& cfg);

struct Gateway {
  IPAddr addr;
  Link link;
};
// The first default route with a gateway that does not leave through a
// tunnel link.
Result<Gateway> defaultGateway(Netlink& nl);

// Host routes through the default gateway for the IPv4 entries of list.
// Without a default gateway nothing is installed and nothing is reported.
// The routes written are appended to installed, also on failure.
Result<void> installBypass(Netlink& nl, const std::vector<std::string>& list,
                           std::vector<Route>* installed = nullptr);

// The process's userspace tunnel. The state is guarded by mu, held for a
// whole operation, network calls included.
class linuxTun {
 public:
  // What the tunnel does to the host, replaceable in tests.
  struct Effects {
    std::unique_ptr<Engine> engine;
    // A netlink client in the caller's network namespace, opened per use.
    std::function<Result<std::unique_ptr<Netlink>>()> netlink;
    std::function<Result<void>(const std::string& name, bool wanted)> syncNAT;
    std::function<void(const std::string& name)> removeNAT;
  };
  // The real host: wireguard-go, rtnetlink and iptables.
  static Effects HostEffects();

  explicit linuxTun(Effects effects);
  ~linuxTun();
  linuxTun(const linuxTun&) = delete;
  linuxTun& operator=(const linuxTun&) = delete;

  Result<void> Apply(InterfaceConfig cfg);
  Result<void> Teardown(const std::string& name);
  Traffic Counters();

  // For tests: the recorded tunnel routes, and the open interface's name.
  std::set<std::string> RecordedRoutes();
  std::string Name();

 private:
  void closeLocked();
  Result<void> syncRoutesLocked(Netlink& nl, const InterfaceConfig& cfg);
  Result<void> syncBypassLocked(Netlink& nl, const std::vector<std::string>& list);

  Effects fx_;

  std::mutex mu;
  std::string name;                   // open interface; empty when closed
  std::optional<TunDevice> tun;
  std::unique_ptr<Device> dev;        // open exactly when present
  std::optional<std::set<std::string>> routes;  // tunnel routes written, as spelled
  std::map<std::string, Route> bypass;  // bypass routes written, by "dst via gw dev idx"
};

// The one tunnel of the process (it owns the process's TUN interface),
// behind ApplyUserspace, TeardownUserspace and TunnelCounters.
linuxTun& DefaultTun();

}  // namespace tunnel
}  // namespace quenby
