// The complete desired state of the tunnel for one sync, and its wg-quick
// style file. The file is written for people and dry runs; nothing reads it
// back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/records.h"

namespace quenby {

inline constexpr const char* kDefaultInterface = "tarvik0";
inline constexpr int kDefaultListenPort = 51820;
inline constexpr int kPersistentKeepalive = 25;
inline constexpr int kTunMTU = 1280;

struct InterfaceConfig {
  std::string Name{};        // empty means "tarvik0"
  std::string PrivateKey{};  // standard Base64 of 32 bytes
  std::string Address{};     // CIDR, e.g. "100.64.0.7/32"
  std::string DNS{};         // written to the file only
  std::vector<Peer> Peers{};
  int ListenPort = 0;      // below 1 means 51820 to the appliers
  std::string ConfPath{};    // informational
  std::string ExitPeer{};    // ID of the peer used as exit node, or empty
  std::map<std::string, std::vector<std::string>> PeerCIDRs{};  // peer ID -> subnets
  std::vector<std::string> ExtraRoutes{};  // CIDRs routed into the tunnel
  std::vector<std::string> Bypass{};       // IPs kept on the physical gateway
  bool ProvideNAT = false;

  std::string ifaceName() const { return Name.empty() ? kDefaultInterface : Name; }
  // The wg-quick text. Values are written as stored.
  std::string Render() const;
};

// Writes cfg.Render() to path (0600 when new; the file holds the private
// key), creating the directory (0700) first. Errors come back unwrapped.
Result<void> WriteQuickConfig(const std::string& path, const InterfaceConfig& cfg);

}  // namespace quenby
