// The device configuration text of WireGuard's cross-platform configuration
// protocol (key=value lines): what one apply sets on the userspace device,
// and the byte totals read back from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/records.h"
#include "tunnel/config.h"
#include "tunnel/resolve.h"

namespace quenby {

// The text of one set operation. Every apply replaces the device's whole
// peer set with the peers written here. Host names in endpoints are
// resolved now, each within a bounded time.
Result<std::string> buildUAPI(const InterfaceConfig& cfg,
                              const tunnel::UDPResolver& resolve = tunnel::SystemResolver());

// Appends one peer's lines; a peer without key or usable address is left
// out, and only subnets that parse as CIDR are written (trimmed).
Result<void> writePeerUAPI(std::string& out, const std::vector<std::string>& cidrs, bool isExit,
                           const Peer& peer,
                           const tunnel::UDPResolver& resolve = tunnel::SystemResolver());

// The first endpoint, trimmed; empty when there is none.
std::string firstEndpoint(const Peer& peer);

// The endpoint in numeric form ("1.2.3.4:51820", "[2001:db8::1]:51820"), or
// empty when it cannot be had: no port, a port that is not a number up to
// 65535, or a name that does not resolve.
std::string endpointForUAPI(std::string_view endpoint,
                            const tunnel::UDPResolver& resolve = tunnel::SystemResolver());

// Decodes a WireGuard key (standard padded Base64 of 32 bytes) as is.
Result<std::vector<uint8_t>> decodeKey(std::string_view b64);

// Base64 key to 64 lowercase hex characters; surrounding spaces are ignored.
Result<std::string> keyToHex(std::string_view b64);

struct Traffic {
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// Sums every peer's rx_bytes and tx_bytes of a get reply; unreadable values count 0.
Traffic sumTraffic(std::string_view text);

}  // namespace quenby
