// Where other devices may reach this one: the host's own IPv4 addresses and
// its public IPv4 address, each with the tunnel's UDP port. Discovery never
// fails; it finds fewer endpoints, or none.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>


namespace quenby {

// A public IPv4 echo service: GET answers 200 with the caller's address.
inline constexpr std::string_view kPublicIPEchoURL = "https://api.ipify.org";
inline constexpr std::chrono::milliseconds kProbeTimeout{2000};

// The echo service in use: $TARVIK_ECHO_URL when set (set but empty switches
// the probe off, for hosts that must not reach outside), else the built-in one.
std::string PublicIPEchoURL();

// Endpoint discovery as the join and the tunnel plan call it, given the port.
using DiscoverFunc = std::function<std::vector<std::string>(int port)>;

struct Discovery {
  std::string EchoURL = PublicIPEchoURL();  // empty: no probe
  std::chrono::milliseconds ProbeTimeout = kProbeTimeout;
  DiscoverFunc Local;  // empty: DiscoverLocalEndpoints
};

// Local endpoints, then the public one unless a local one has the same text.
std::vector<std::string> DiscoverEndpoints(int port, const Discovery& discovery = {});
// Every global-unicast IPv4 address of an up, non-loopback interface.
std::vector<std::string> DiscoverLocalEndpoints(int port);
// Trimmed, de-duplicated entries of the lists in order, without entries that
// have no port or sit on a loopback or link-local host.
std::vector<std::string> MergeEndpoints(std::initializer_list<std::vector<std::string>> lists);
// The public IPv4 address as the echo service sees it, or "".
std::string probePublicIPv4(std::chrono::milliseconds timeout,
                            const std::string& echoURL = std::string(kPublicIPEchoURL));

}  // namespace quenby
