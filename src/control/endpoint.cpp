/*
 * Collects the endpoints other devices may use to reach this host. DiscoverLocalEndpoints walks
 * the interface list and keeps usable IPv4 addresses paired with the port. DiscoverEndpoints adds
 * the address an echo service reports, unless probing is switched off or fails. MergeEndpoints
 * filters and de-duplicates the lists in order. Each function returns fewer entries, or none,
 * rather than an error.
 */
#include "control/endpoint.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <set>

#include "base/strings.h"
#include "control/http.h"
#include "tunnel/netaddr.h"

namespace quenby {
namespace {

using tunnel::JoinHostPort;
using tunnel::SplitHostPort;

// This port is used whenever a caller passes zero or a negative port.
constexpr int kFallbackPort = 51820;

// Host order IPv4 address; qualifies when it is global unicast. Private
// ranges and 100.64.0.0/10 count: peers on the same LAN or mesh use them.
bool IsGlobalUnicastV4(uint32_t a) {
  if (a == 0 || a == 0xffffffffu) return false;
  if ((a >> 24) == 127) return false;          // 127.0.0.0/8
  if ((a >> 16) == 0xa9fe) return false;       // 169.254.0.0/16
  if ((a >> 28) == 0xe) return false;          // 224.0.0.0/4
  return true;
}

std::string DottedV4(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr ? std::string() : std::string(buf);
}

// The IPv4 address of a sockaddr, IPv4-mapped IPv6 included.
bool SockaddrV4(const sockaddr* sa, in_addr* out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    *out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      std::memcpy(&out->s_addr, a6->s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

}  // namespace

std::vector<std::string> MergeEndpoints(std::initializer_list<std::vector<std::string>> lists) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& list : lists) {
    for (const auto& entry : list) {
      std::string_view e = TrimSpace(entry);
      // Entries are compared and stored in their trimmed form.
      if (e.empty()) continue;
      auto hp = SplitHostPort(e);
      if (!hp) continue;
      if (hp->host == "127.0.0.1" || hp->host == "::1" || hp->host.starts_with("169.254.")) {
        continue;
      }
      if (!seen.emplace(e).second) continue;
      out.emplace_back(e);
    }
  }
  return out;
}

std::vector<std::string> DiscoverLocalEndpoints(int port) {
  if (port < 1) port = kFallbackPort;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  std::vector<std::string> found;
  std::string portText = std::to_string(port);
  for (const ifaddrs* ifa = raw; ifa != nullptr; ifa = ifa->ifa_next) {
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    in_addr a{};
    if (!SockaddrV4(ifa->ifa_addr, &a)) continue;
    // The check works on host byte order, hence ntohl on the network-order address.
    if (!IsGlobalUnicastV4(ntohl(a.s_addr))) continue;
    found.push_back(JoinHostPort(DottedV4(a), portText));
  }
  // Passing through MergeEndpoints drops an address that is listed on two interfaces.
  return MergeEndpoints({found});
}

std::string probePublicIPv4(std::chrono::milliseconds timeout, const std::string& echoURL) {
  // The reply is only an address, so 64 bytes is ample and bounds what the echo service can send.
  HTTPClient client{.Timeout = timeout, .MaxBody = 64};
  auto reply = HTTPDo(client, "GET", echoURL, nullptr, "");
  if (!reply || reply->StatusCode != 200) return {};
  // A body cut off by the cap is still parsed; any other read failure yields no address.
  if (reply->ReadError && !reply->Capped) return {};
  auto ip = tunnel::ParseIP(TrimSpace(reply->Body));
  if (!ip || !ip->zone.empty()) return {};
  // Unmap turns an IPv4-mapped IPv6 answer into plain IPv4. A true IPv6 address is not used.
  tunnel::IPAddr v4 = ip->Unmap();
  return v4.Is4() ? v4.String() : std::string();
}

std::string PublicIPEchoURL() {
  const char* env = std::getenv("TARVIK_ECHO_URL");
  // A set but empty variable yields an empty URL, which DiscoverEndpoints takes as probing
  // switched off.
  return env != nullptr ? std::string(TrimSpace(env)) : std::string(kPublicIPEchoURL);
}

std::vector<std::string> DiscoverEndpoints(int port, const Discovery& discovery) {
  if (port < 1) port = kFallbackPort;
  std::vector<std::string> local =
      discovery.Local ? discovery.Local(port) : DiscoverLocalEndpoints(port);
  if (discovery.EchoURL.empty()) return local;
  std::string pub = probePublicIPv4(discovery.ProbeTimeout, discovery.EchoURL);
  if (pub.empty()) return local;
  return MergeEndpoints({local, {JoinHostPort(pub, std::to_string(port))}});
}

}  // namespace quenby
