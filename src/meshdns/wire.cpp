/*
 * Turns one DNS query datagram into its reply. answerInto reads the header and the single
 * uncompressed question name, strips the mesh suffix and asks the caller's lookup for the rest. It
 * then writes either a one-record A answer or an NXDOMAIN echo into a buffer the caller sizes;
 * answer supplies that buffer, and deny makes the echo without parsing.
 */
#include "meshdns/wire.h"

#include <algorithm>
#include <cassert>

namespace quenby::meshdns {
namespace {

constexpr std::size_t kHeader = 12;
constexpr std::uint16_t kTypeA = 1;
// Every reply sets QR and RD with opcode 0, whatever flag bits the query carried.
constexpr std::uint8_t kFlagsResponse = 0x81;  // QR, RD
constexpr std::uint8_t kFlagsOK = 0x80;        // RA, NOERROR
constexpr std::uint8_t kFlagsNXDomain = 0x83;  // RA, NXDOMAIN

// Callers have already checked the 12-byte header, so bytes 2 and 3 exist; anything after the
// question, such as additional records, is echoed unchanged.
std::size_t denyInto(std::span<const std::uint8_t> query, std::span<std::uint8_t> out) {
  std::copy(query.begin(), query.end(), out.begin());
  out[2] = kFlagsResponse;
  out[3] = kFlagsNXDomain;
  return query.size();
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

}  // namespace

std::optional<Name> readName(std::span<const std::uint8_t> msg, std::size_t offset) {
  std::string name;
  bool first = true;
  while (offset < msg.size()) {
    std::size_t b = msg[offset];
    if (b == 0) return Name{std::move(name), offset + 1};
    // 0xC0 is a compression pointer, 0x40 and 0x80 are reserved: never
    // followed in a query.
    if (b >= 64) return std::nullopt;
    // Both the length byte and the label must fit: at offset 12, the bytes 03 'w' 'w' 'w' 00 give
    // "www" with end 17.
    if (offset + 1 + b > msg.size()) return std::nullopt;
    if (!first) name += '.';
    first = false;
    name.append(reinterpret_cast<const char*>(msg.data() + offset + 1), b);
    offset += 1 + b;
  }
  return std::nullopt;
}

std::size_t answerInto(std::span<const std::uint8_t> query, const LookupFn& lookup,
                       std::span<std::uint8_t> out) {
  assert(out.size() >= query.size() + kReplyGrowth);
  if (query.size() < kHeader) return 0;
  auto name = readName(query, kHeader);
  if (!name) return 0;
  std::size_t p = name->end;
  // QTYPE and QCLASS take the 4 bytes after the name; only QTYPE is read.
  if (query.size() < p + 4) return 0;
  std::uint16_t qtype = static_cast<std::uint16_t>(query[p] << 8 | query[p + 1]);

  std::string lower = lowerText(name->text);
  if (lower.ends_with('.')) lower.pop_back();
  if (lower.size() < kSuffix.size() || !lower.ends_with(kSuffix)) return denyInto(query, out);
  lower.resize(lower.size() - kSuffix.size());
  // The lookup runs before the type check, so a known name asked with any type other than A still
  // gets NXDOMAIN. For "Nas.VEMTO." the lookup sees "nas".
  std::optional<IPv4> ip = lookup(lower);
  if (qtype != kTypeA || !ip) return denyInto(query, out);

  std::uint8_t* r = out.data();
  r[0] = query[0];
  r[1] = query[1];
  r[2] = kFlagsResponse;
  r[3] = kFlagsOK;
  r[4] = query[4];
  r[5] = query[5];
  put16(r + 6, 1);  // ANCOUNT
  put16(r + 8, 0);  // NSCOUNT
  put16(r + 10, 0);  // ARCOUNT
  // The question as received, letter case included.
  std::copy(query.begin() + kHeader, query.begin() + p + 4, r + kHeader);
  std::uint8_t* a = r + p + 4;
  a[0] = 0xC0;  // pointer to the name at offset 12
  a[1] = 0x0C;
  put16(a + 2, kTypeA);
  put16(a + 4, 1);  // class IN
  put32(a + 6, kTTL);
  put16(a + 10, 4);
  std::copy(ip->begin(), ip->end(), a + 12);
  // The answer record takes 16 bytes after the question, and the query holds at least p + 4 bytes,
  // so the reply never exceeds query.size() + kReplyGrowth. For "a.vemto" the name ends at 21 and
  // the reply is 41 bytes.
  return p + 20;
}

std::optional<Bytes> answer(std::span<const std::uint8_t> query, const LookupFn& lookup) {
  // Meets answerInto's size precondition. A length of 0 can only mean no reply, since a deny is at
  // least 12 bytes.
  Bytes out(query.size() + kReplyGrowth);
  std::size_t n = answerInto(query, lookup, out);
  if (n == 0) return std::nullopt;
  out.resize(n);
  return out;
}

Bytes deny(std::span<const std::uint8_t> query) {
  Bytes out(query.begin(), query.end());
  // answer never denies a query without a header; keep a short one intact.
  if (out.size() > 2) out[2] = kFlagsResponse;
  if (out.size() > 3) out[3] = kFlagsNXDomain;
  return out;
}

}  // namespace quenby::meshdns
