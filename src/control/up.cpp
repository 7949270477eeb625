/*
 * Brings the tunnel up from the stored state. Up loads state.json and checks that the private key
 * still yields the stored public key. It then re-registers with the control server using freshly
 * discovered endpoints, saves what the reply changed, builds an InterfaceConfig, writes
 * tarvik0.conf and hands the config to an applier. enrichTunnel adds peer routes, the chosen exit
 * node's default routes, and a bypass list built from the exit node's literal address and the
 * control server's IPv4 addresses. Host lookups go through ResolveHost, which bounds getaddrinfo
 * by a time-out.
 */
#include "control/up.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "control/api.h"
#include "control/join.h"
#include "control/keys.h"
#include "tunnel/kernel.h"
#include "tunnel/netaddr.h"

namespace quenby {
namespace {

Result<std::vector<std::string>> GetAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the detail is in errno; every other code has its own text from
    // gai_strerror.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Fail(Error("lookup " + host + ": " + why));
  }
  // Ownership of the list starts only after success, because res is not set on failure. From here
  // it is freed on every return.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      // Entries of other families are skipped, and so is any address inet_ntop fails to format.
      continue;
    }
    if (inet_ntop(ai->ai_family, src, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  return out;
}

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::vector<std::string>>> result;
};

}  // namespace

Result<std::vector<std::string>> ResolveHost(const std::string& host,
                                             std::chrono::milliseconds timeout) {
  // getaddrinfo cannot be interrupted, so it runs on a thread of its own that
  // the caller stops waiting for after the time-out; the shared record lives
  // until the later of the two lets go of it.
  auto lookup = std::make_shared<Lookup>();
  // The thread holds its own copy of host and a shared_ptr to the record, so it may finish after
  // ResolveHost has returned.
  std::thread([lookup, host] {
    auto r = GetAddrInfo(host);
    std::lock_guard lock(lookup->mu);
    lookup->result.emplace(std::move(r));
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  // The predicate also covers a result stored before the wait began and spurious wake-ups. After a
  // time-out, the late result is stored in the record and freed with it.
  if (!lookup->cv.wait_for(lock, timeout, [&] { return lookup->result.has_value(); })) {
    return Fail(Error("lookup " + host + ": timed out"));
  }
  return std::move(*lookup->result);
}

std::string URLHostname(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    size_t end = rest.find(']');
    return std::string(end == std::string_view::npos ? rest.substr(1) : rest.substr(1, end - 1));
  }
  // Without brackets the host is everything before the first ':', so "example.org:8443" gives
  // "example.org".
  return std::string(rest.substr(0, rest.find(':')));
}

std::vector<std::string> lookupControlIPs(const HostResolver& resolve) {
  // Always the default control server, which the service talks to, whatever
  // URL the stored state names.
  std::string host = URLHostname(DefaultControlURL());
  // Failure here is not an error for the caller. The function returns an empty list, so the bypass
  // just lacks these addresses.
  auto addrs = resolve ? resolve(host) : ResolveHost(host, kControlLookupTimeout);
  std::vector<std::string> out;
  if (!addrs) return out;
  for (const std::string& a : *addrs) {
    auto ip = tunnel::ParseIP(a);
    if (!ip) continue;
    // Only addresses that are IPv4 after Unmap are kept.
    tunnel::IPAddr v4 = ip->Unmap();
    if (v4.Is4()) out.push_back(v4.String());
  }
  return out;
}

void enrichTunnel(InterfaceConfig& config, const LocalState* state, const HostResolver& resolve) {
  if (state == nullptr) return;
  // NAT is provided when this device offers itself as an exit node or advertises at least one
  // route.
  config.ProvideNAT = state->ProvideExit || !state->Advertise.empty();
  // PeerCIDRs is rebuilt from scratch, while ExtraRoutes and Bypass are handled differently:
  // ExtraRoutes keeps whatever the caller put there, and Bypass is replaced at the end.
  config.PeerCIDRs.clear();
  std::vector<std::string> bypass;
  for (const Peer& p : config.Peers) {
    if (!p.Routes.empty()) {
      config.PeerCIDRs[p.ID] = p.Routes;
      config.ExtraRoutes.insert(config.ExtraRoutes.end(), p.Routes.begin(), p.Routes.end());
    }
    // The exit is used only when UseExit names a peer in this reply that currently offers itself
    // as an exit node. Otherwise no default routes are added.
    if (!state->UseExit.empty() && state->UseExit == p.ID && p.ExitNode) {
      config.ExitPeer = p.ID;
      config.ExtraRoutes.push_back("0.0.0.0/1");
      config.ExtraRoutes.push_back("128.0.0.0/1");
      // Keep the exit node's own transport off the tunnel. Only a literal
      // address can be routed around; a host name is left alone.
      if (!p.Endpoints.empty()) {
        // Only the first endpoint is considered. An address with a zone such as "fe80::1%eth0" is
        // not added.
        auto hp = tunnel::SplitHostPort(p.Endpoints.front());
        if (hp) {
          auto ip = tunnel::ParseIP(hp->host);
          if (ip && ip->zone.empty()) bypass.push_back(hp->host);
        }
      }
    }
  }
  for (std::string& ip : lookupControlIPs(resolve)) bypass.push_back(std::move(ip));
  config.Bypass = std::move(bypass);
}

UpOutcome Up(const std::string& dirIn, bool dryRun, DiscoverFunc discover, ApplyFunc apply,
             HostResolver resolve) {
  auto fail = [](Error e) { return UpOutcome{std::nullopt, std::move(e)}; };
  const std::string dir = dirIn.empty() ? DefaultStateDir() : dirIn;

  auto loaded = LoadState(dir);
  // Any load failure, whether a missing file, an unreadable one or bad JSON, is reported as "not
  // joined".
  if (!loaded) return fail(Error("not joined"));
  LocalState st = std::move(*loaded);

  auto pub = PublicFromPrivate(st.PrivateKey);
  // A private key that fails to decode and one that no longer matches the stored public key give
  // the same error.
  if (!pub || *pub != st.PublicKey) return fail(Error("bad keypair"));

  // Endpoints are rediscovered on every run and replace the stored ones before SyncRequest copies
  // them.
  st.Endpoints = discover ? discover(st.ListenPort) : DiscoverEndpoints(st.ListenPort);

  API api = NewAPI(st.ControlURL);
  auto resp = api.Register(st.SyncRequest());
  if (!resp) return fail(Error::Wrap("sync failed: %w", resp.error()));

  st.VirtualIP = resp->Device.VirtualIP;
  st.RelayURL = resp->Relay;
  // An empty token in the reply keeps the stored one. User fields change only when the reply names
  // a username.
  if (!resp->Token.empty()) st.Token = resp->Token;
  if (resp->User && !resp->User->Username.empty()) {
    st.Username = resp->User->Username;
    st.DisplayName = resp->User->DisplayName;
  }
  applyNetwork(st, resp->Network);
  // The state is saved before the config is written or applied, so the saved record reflects the
  // sync even when those later steps fail.
  if (auto r = SaveState(dir, st); !r) return fail(r.error());

  InterfaceConfig cfg;
  cfg.Name = kDefaultInterface;
  cfg.PrivateKey = st.PrivateKey;
  // The device gets its single virtual address as a /32.
  cfg.Address = st.VirtualIP + "/32";
  cfg.Peers = resp->Peers;
  cfg.ListenPort = st.ListenPort;
  cfg.ConfPath = PathJoin(dir, "tarvik0.conf");
  enrichTunnel(cfg, &st, resolve);

  if (auto r = WriteQuickConfig(cfg.ConfPath, cfg); !r) return fail(r.error());

  UpResult result;
  result.State = st;
  result.Peers = std::move(resp->Peers);
  result.Endpoints = st.Endpoints;
  result.ConfPath = cfg.ConfPath;
  result.Config = std::move(cfg);
  result.DryRun = dryRun;
  // A dry run still syncs, saves and writes tarvik0.conf; only the apply step is skipped, and
  // Applied stays false.
  if (dryRun) return UpOutcome{std::move(result), std::nullopt};

  if (!apply) apply = [](const InterfaceConfig& c) { return Apply(c); };  // the kernel path
  // When apply fails, the full result is still returned beside the error, as UpOutcome describes.
  if (auto r = apply(result.Config); !r) return UpOutcome{std::move(result), r.error()};
  result.Applied = true;
  return UpOutcome{std::move(result), std::nullopt};
}

}  // namespace quenby
