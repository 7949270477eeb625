// IP address, prefix and host:port texts, parsed strictly and printed in
// their canonical form (dotted quad; RFC 5952 for IPv6).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quenby::tunnel {

struct IPAddr {
  int family = 0;  // 4 or 6; 0 for none
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::string zone{};               // IPv6 scope, without '%'

  bool Is4() const;
  // An IPv4-mapped IPv6 address becomes plain IPv4.
  IPAddr Unmap() const;
  std::string String() const;
  size_t Size() const { return family == 4 ? 4 : 16; }
};

// A literal address: "1.2.3.4", "2001:db8::1", "fe80::1%eth0". No ports or
// prefixes, no leading zeros in IPv4 parts.
std::optional<IPAddr> ParseIP(std::string_view text);

struct IPPrefix {
  IPAddr addr{};  // as written, host bits kept
  int bits = 0;

  // The network: host bits cleared.
  IPPrefix Masked() const;
  std::string String() const;  // "addr/bits"
};

// "10.1.2.3/24"; fails with "invalid CIDR address: <text>".
Result<IPPrefix> ParseCIDR(std::string_view text);

struct HostPort {
  std::string host;  // brackets removed
  std::string port;
};

// Splits "host:port" or "[v6]:port"; the port may be empty, the host must
// not hold a colon unless bracketed.
Result<HostPort> SplitHostPort(std::string_view text);

// "host:port", bracketing a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quenby::tunnel
