/*
 * Builds the text of a WireGuard configuration set operation from an InterfaceConfig and reads
 * traffic totals from a get reply. buildUAPI writes the interface lines and then calls
 * writePeerUAPI for each peer. writePeerUAPI converts Base64 keys to hex through keyToHex and
 * decodeKey, filters addresses and subnets, and turns the first endpoint into numeric form through
 * endpointForUAPI and the given resolver. sumTraffic walks a reply line by line and totals its
 * rx_bytes and tx_bytes values.
 */
#include "tunnel/uapi.h"

#include <sodium.h>

#include <charconv>

#include "base/strings.h"
#include "tunnel/netaddr.h"

namespace quenby {

namespace {

// Accepts 1 to 5 decimal digits worth at most 65535. from_chars on an unsigned value takes no
// sign, so "-1" and "+80" fail, and "65536" fails the range check.
bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

}  // namespace

Result<std::vector<uint8_t>> decodeKey(std::string_view b64) {
  // Every 4 Base64 characters decode to at most 3 bytes; the extra 3 bytes are slack.
  std::vector<uint8_t> bin(b64.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  int rc = ::sodium_base642bin(bin.data(), bin.size(), b64.data(), b64.size(), nullptr, &len, &end,
                               sodium_base64_VARIANT_ORIGINAL);
  // Decoding must consume the whole input; with no ignore set, even a trailing space fails. at
  // reports where decoding stopped.
  if (rc != 0 || end != b64.data() + b64.size()) {
    size_t at = end != nullptr ? static_cast<size_t>(end - b64.data()) : 0;
    return Fail(Error(Format("illegal base64 data at input byte %d", at)));
  }
  // The key must decode to exactly 32 bytes.
  if (len != 32) return Fail(Error(Format("key must be 32 bytes, got %d", len)));
  bin.resize(len);
  return bin;
}

Result<std::string> keyToHex(std::string_view b64) {
  auto key = decodeKey(TrimSpace(b64));
  if (!key) return Fail(key.error());
  // Each byte becomes two lowercase hex digits, high nibble first, so 0xA5 gives "a5".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : *key) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string firstEndpoint(const Peer& peer) {
  if (peer.Endpoints.empty()) return "";
  return std::string(TrimSpace(peer.Endpoints.front()));
}

std::string endpointForUAPI(std::string_view endpoint, const tunnel::UDPResolver& resolve) {
  if (endpoint.empty()) return "";
  auto hp = tunnel::SplitHostPort(endpoint);
  // The device refuses a whole configuration over one bad port, so an
  // endpoint with a port it would refuse is left out instead.
  if (!hp || !ValidPort(hp->port)) return "";
  if (auto ip = tunnel::ParseIP(hp->host)) {
    return tunnel::JoinHostPort(ip->Unmap().String(), hp->port);
  }
  // The whole endpoint text goes to the resolver, which splits it again itself.
  auto resolved = resolve(endpoint);
  if (!resolved) return "";
  return *resolved;
}

Result<void> writePeerUAPI(std::string& out, const std::vector<std::string>& cidrs, bool isExit,
                           const Peer& peer, const tunnel::UDPResolver& resolve) {
  // The device refuses a whole configuration over one address it cannot
  // parse, so a peer whose address is unusable is left out like one without,
  // and subnets that are no CIDR are skipped.
  std::string_view ip = TrimSpace(peer.VirtualIP);
  // Returning Ok without writing skips the peer instead of failing the whole configuration.
  if (IsBlank(peer.PublicKey) || ip.empty() || !tunnel::ParseIP(ip)) return Ok();
  auto key = keyToHex(peer.PublicKey);
  // A key that fails to decode does fail the whole build, and the error names the peer.
  if (!key) return Fail(Error::Wrap("peer %s public key: %w", key.error(), peer.Name));
  out += "public_key=" + *key + "\n";
  // replace_allowed_ips makes the allowed_ip lines that follow replace the peer's list rather than
  // add to it.
  out += "replace_allowed_ips=true\n";
  out += "allowed_ip=" + std::string(ip) + "/32\n";
  for (const std::string& c : cidrs) {
    std::string_view cidr = TrimSpace(c);
    if (cidr.empty() || !tunnel::ParseCIDR(cidr)) continue;
    out += "allowed_ip=" + std::string(cidr) + "\n";
  }
  // The exit peer additionally takes every IPv4 destination.
  if (isExit) out += "allowed_ip=0.0.0.0/0\n";
  std::string ep = endpointForUAPI(firstEndpoint(peer), resolve);
  if (!ep.empty()) out += "endpoint=" + ep + "\n";
  out += Format("persistent_keepalive_interval=%d\n", kPersistentKeepalive);
  return Ok();
}

Result<std::string> buildUAPI(const InterfaceConfig& cfg, const tunnel::UDPResolver& resolve) {
  auto priv = keyToHex(cfg.PrivateKey);
  if (!priv) return Fail(Error::Wrap("private key: %w", priv.error()));
  std::string out;
  out += "private_key=" + *priv + "\n";
  // A listen port below 1 falls back to kDefaultListenPort.
  out += Format("listen_port=%d\n", cfg.ListenPort < 1 ? kDefaultListenPort : cfg.ListenPort);
  // replace_peers drops every peer on the device that is not written below.
  out += "replace_peers=true\n";
  static const std::vector<std::string> kNone;
  for (const Peer& p : cfg.Peers) {
    auto it = cfg.PeerCIDRs.find(p.ID);
    // A peer with no PeerCIDRs entry gets the shared empty list.
    const auto& cidrs = it == cfg.PeerCIDRs.end() ? kNone : it->second;
    // A peer is the exit only when ExitPeer is set and equals its ID, so an empty ExitPeer never
    // matches a peer whose ID is empty.
    if (auto r = writePeerUAPI(out, cidrs, p.ID == cfg.ExitPeer && !cfg.ExitPeer.empty(), p, resolve);
        !r) {
      return Fail(r.error());
    }
  }
  return out;
}

Traffic sumTraffic(std::string_view text) {
  Traffic t;
  // An empty, non-numeric or out-of-range value counts as 0.
  auto value = [](std::string_view v) -> uint64_t {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
    return n;
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line needs no trailing newline; blank lines match neither prefix and are skipped.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Totals run across all peer sections; 9 is the length of each prefix.
    if (line.starts_with("rx_bytes=")) t.rx += value(line.substr(9));
    if (line.starts_with("tx_bytes=")) t.tx += value(line.substr(9));
  }
  return t;
}

}  // namespace quenby
