/*
 * Renders an InterfaceConfig as wg-quick text and writes it to disk. WriteQuickConfig renders at
 * write time, so the file matches Render's output.
 */
#include "tunnel/config.h"

#include "base/fs.h"

namespace quenby {

std::string InterfaceConfig::Render() const {
  std::string out;
  out += "[Interface]\n";
  out += "PrivateKey = " + PrivateKey + "\n";
  out += "Address = " + Address + "\n";
  // ListenPort and DNS appear only when set, so a zero port leaves the key out entirely.
  if (ListenPort > 0) out += Format("ListenPort = %d\n", ListenPort);
  if (!DNS.empty()) out += "DNS = " + DNS + "\n";
  out += "\n";
  for (const Peer& p : Peers) {
    out += "[Peer]\n";
    out += "# " + p.Name + " (" + p.ID + ")\n";
    out += "PublicKey = " + p.PublicKey + "\n";
    out += "AllowedIPs = " + p.VirtualIP + "/32\n";
    if (!p.Endpoints.empty() && !p.Endpoints.front().empty()) {
      out += "Endpoint = " + p.Endpoints.front() + "\n";
    }
    out += Format("PersistentKeepalive = %d\n", kPersistentKeepalive);
    out += "\n";
  }
  return out;
}

Result<void> WriteQuickConfig(const std::string& path, const InterfaceConfig& cfg) {
  size_t slash = path.rfind('/');
  // A slash at index 0 is the root directory, which needs no creating. "/etc/q/a.conf" creates
  // "/etc/q", while "a.conf" creates nothing.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirs(path.substr(0, slash), 0700); !r) return r;
  }
  return WriteFileAtomic(path, cfg.Render(), 0600);
}

}  // namespace quenby
