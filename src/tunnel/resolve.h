// Name resolution for UDP endpoints with a bound on the time it may take:
// the tunnel lock is held while endpoints are resolved, so a stalled DNS
// server must not stall the status page for long.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quenby::tunnel {

// Resolves "host:port" to a numeric "addr:port" ("[v6]:port" for IPv6).
using UDPResolver = std::function<Result<std::string>(std::string_view hostport)>;

inline constexpr std::chrono::milliseconds kResolveTimeout{3000};

// The system resolver (getaddrinfo), preferring an IPv4 answer. A lookup
// that outlives timeout is abandoned and reported as "lookup <host>: timed out".
Result<std::string> ResolveUDPAddr(std::string_view hostport,
                                   std::chrono::milliseconds timeout = kResolveTimeout);

// ResolveUDPAddr with the default bound.
const UDPResolver& SystemResolver();

}  // namespace quenby::tunnel
