// The tunnel plan: re-sync the stored device, record what the reply changes,
// build the interface configuration, write tarvik0.conf and apply it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/endpoint.h"
#include "control/records.h"
#include "control/state.h"
#include "tunnel/config.h"

namespace quenby {

using ApplyFunc = std::function<Result<void>(const InterfaceConfig&)>;
// The addresses of a host name as the resolver lists them (any family), or
// an error.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

inline constexpr std::chrono::milliseconds kControlLookupTimeout{3000};

struct UpResult {
  LocalState State;  // as updated and saved
  std::vector<Peer> Peers;
  std::vector<std::string> Endpoints;
  std::string ConfPath;
  InterfaceConfig Config;
  bool DryRun = false;
  bool Applied = false;
};

// Up reports a result beside its error: when only the apply failed, Result
// is filled (Applied false) and Err holds the applier's error. On any other
// failure there is no Result.
struct [[nodiscard]] UpOutcome {
  std::optional<UpResult> Result;
  std::optional<Error> Err;
  explicit operator bool() const { return !Err.has_value(); }
};

// dir empty: DefaultStateDir(). discover empty: DiscoverEndpoints. apply
// empty: the kernel WireGuard path (Apply). resolve empty: the system
// resolver, bounded in time.
UpOutcome Up(const std::string& dir, bool dryRun, DiscoverFunc discover, ApplyFunc apply,
             HostResolver resolve = {});

// Fills ExitPeer, PeerCIDRs, ExtraRoutes, Bypass and ProvideNAT from the
// state; does nothing without a state.
void enrichTunnel(InterfaceConfig& config, const LocalState* state,
                  const HostResolver& resolve = {});

// IPv4 addresses of the default control server's host, in the resolver's
// order; empty when it does not resolve.
std::vector<std::string> lookupControlIPs(const HostResolver& resolve = {});

// getaddrinfo, abandoned after timeout.
Result<std::vector<std::string>> ResolveHost(const std::string& host,
                                             std::chrono::milliseconds timeout);

// The host of a URL, without port or brackets: "https://[::1]:8/x" -> "::1".
std::string URLHostname(std::string_view url);

}  // namespace quenby
