// The name side of the mesh DNS responder: which keys a device name is stored
// and looked up under. Pure functions; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenby::meshdns {

// The mesh suffix, dot included.
inline constexpr std::string_view kSuffix = ".vemto";

using IPv4 = std::array<std::uint8_t, 4>;

// The lookup keys of a name, in order: its plain form (trimmed, lower case,
// without ".vemto" and without a final dot) and, where different, its IDNA
// ASCII form (UTS #46 ToASCII, non-transitional, STD3 rules, hyphen, joiner
// and bidi checks). Zero, one or two keys.
std::vector<std::string> keys(std::string_view name);

// Unicode lower case, one code point at a time (simple case mapping); bytes
// that are not valid UTF-8 become U+FFFD.
std::string lowerText(std::string_view text);

// UTS #46 ToASCII with the settings above; nullopt when the name is refused.
std::optional<std::string> toASCII(std::string_view name);

// The IPv4 form of an address: its 4 bytes, or the last 4 of an IPv4-mapped
// 16-byte address. nullopt for anything else.
std::optional<IPv4> ipv4Of(std::span<const std::uint8_t> ip);

}  // namespace quenby::meshdns
