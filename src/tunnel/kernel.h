// The kernel WireGuard path: an interface of kind "wireguard" configured over
// generic netlink. It sets keys, peers (each with its /32 only), the address
// and the link state; routes, bypass routes and NAT belong to the userspace
// path alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "base/error.h"
#include "tunnel/config.h"
#include "tunnel/netaddr.h"
#include "tunnel/netlink.h"
#include "tunnel/resolve.h"

namespace quenby {

// Applies cfg to a kernel WireGuard interface, creating it when missing.
Result<void> Apply(InterfaceConfig cfg);
// Deletes the interface (empty name: "tarvik0"); a missing one is success.
Result<void> Teardown(const std::string& name);

// A permission failure with hints about rights and the kernel module
// appended on two more lines; any other error unchanged.
Error wrapPerm(const Error& err);

namespace tunnel {

using Key = std::array<uint8_t, 32>;

struct PeerConfig {
  Key publicKey{};
  IPPrefix allowedIP{};  // the peer's /32
  int keepalive = 0;
  std::optional<sockaddr_in6> endpoint;  // sin6_family AF_INET or AF_INET6 (sockaddr_in inside)
};

struct DeviceConfig {
  Key privateKey{};
  int listenPort = 0;
  std::vector<PeerConfig> peers;  // replacing every current peer
};

// Creates a "wireguard" link unless a link of any kind has that name.
Result<void> ensureWGLink(Netlink& nl, const std::string& name);

Result<PeerConfig> peerConfig(const Peer& peer, const UDPResolver& resolve = SystemResolver());

// The WG_CMD_SET_DEVICE messages for a device (several when the peers do
// not fit into one), as raw netlink bytes for the given family id.
std::vector<std::string> encodeSetDevice(int family, const std::string& name,
                                         const DeviceConfig& cfg);

// The kernel's WireGuard configuration client.
class WGClient {
 public:
  virtual ~WGClient() = default;
  virtual Result<void> Configure(const std::string& name, const DeviceConfig& cfg) = 0;
};
// Fails when the kernel has no WireGuard family (module not loaded).
Result<std::unique_ptr<WGClient>> OpenWGClient();

}  // namespace tunnel
}  // namespace quenby
