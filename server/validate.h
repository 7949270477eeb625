// Checks of what devices and the registration page send. Each failure's text
// is the English "error" text of the reply.
#pragma once

#include <string_view>

#include "base/error.h"
#include "control/records.h"

namespace quenby::server {

inline constexpr size_t kMaxList = 16;        // endpoints, routes
inline constexpr size_t kMaxNameBytes = 64;   // device names
inline constexpr size_t kMaxAccountChars = 64;
inline constexpr std::string_view kMeshCIDR = "100.64.0.0/24";

// Name, public key, endpoints and advertised routes of a register call.
Result<void> CheckRegisterRequest(const RegisterRequest& req);

// 1 to 64 printable characters with no white space around them (the client
// trims what the user types, so such a name could never sign in).
Result<void> CheckAccountName(std::string_view name);

// "host:port" with an IPv4 address, a bracketed IPv6 address or a DNS name,
// and a port from 1 to 65535.
bool IsEndpoint(std::string_view text);

// Valid UTF-8 without control, line-separator or bidirectional-format
// characters: safe to show in pages, logs and configuration comments.
bool IsPrintableText(std::string_view text, size_t* chars = nullptr);

}  // namespace quenby::server
