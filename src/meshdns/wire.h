// The DNS message side of the mesh responder: reading a query and building
// its reply. Pure functions over bytes; no I/O and no table of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meshdns/names.h"

namespace quenby::meshdns {

using Bytes = std::vector<std::uint8_t>;

// Resolves a name below the mesh suffix (suffix already removed).
using LookupFn = std::function<std::optional<IPv4>(std::string_view name)>;

// Largest datagram read; longer ones are cut to this size.
inline constexpr std::size_t kMaxQuery = 1500;
// A reply is never longer than its query plus this.
inline constexpr std::size_t kReplyGrowth = 16;
inline constexpr std::uint32_t kTTL = 30;

struct Name {
  std::string text;  // labels joined with "."; the root name is ""
  std::size_t end;   // offset just past the terminating zero byte
};

// Reads an uncompressed name at offset. nullopt when it runs past the end or
// uses a compression pointer or a reserved label type.
std::optional<Name> readName(std::span<const std::uint8_t> msg, std::size_t offset);

// The reply to one query, or nullopt for none (a malformed query).
std::optional<Bytes> answer(std::span<const std::uint8_t> query, const LookupFn& lookup);

// As answer, writing into out (at least query.size() + kReplyGrowth bytes).
// Returns the reply's length, 0 for no reply.
std::size_t answerInto(std::span<const std::uint8_t> query, const LookupFn& lookup,
                       std::span<std::uint8_t> out);

// The NXDOMAIN reply: the whole query echoed with new flag bytes.
Bytes deny(std::span<const std::uint8_t> query);

}  // namespace quenby::meshdns
