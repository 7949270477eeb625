// Any datagram: the responder answers with nothing, the NXDOMAIN echo of
// the query, or a well-formed positive answer no longer than query + 16.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "meshdns/names.h"
#include "meshdns/wire.h"

namespace {

using namespace quenby::meshdns;

#define CHECK(cond)   \
  do {                \
    if (!(cond)) {    \
      std::abort();   \
    }                 \
  } while (0)

// The same table the responder would build from these names.
const std::map<std::string, IPv4>& Records() {
  static const auto* records = [] {
    auto* m = new std::map<std::string, IPv4>;
    const std::pair<const char*, IPv4> devices[] = {
        {"nas", {100, 64, 0, 2}},   {"a.b", {100, 64, 0, 3}},    {"Bücher", {100, 64, 0, 4}},
        {"客厅", {100, 64, 0, 5}},  {"a b", {100, 64, 0, 6}},    {"x", {100, 64, 0, 7}},
        {"ß", {100, 64, 0, 8}},     {"مثال", {100, 64, 0, 9}},
    };
    for (const auto& [name, ip] : devices) {
      for (auto& k : keys(name)) (*m)[k] = ip;
    }
    return m;
  }();
  return *records;
}

std::optional<IPv4> Lookup(std::string_view name) {
  for (const auto& k : keys(name)) {
    auto it = Records().find(k);
    if (it != Records().end()) return it->second;
  }
  return std::nullopt;
}

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxQuery) return 0;  // the server never reads more
  std::span<const std::uint8_t> q(data, size);
  const LookupFn lookup = Lookup;
  std::optional<Bytes> reply = answer(q, lookup);

  // When there must be no reply.
  std::optional<Name> name = size >= 12 ? readName(q, 12) : std::nullopt;
  bool wellFormed = name && size >= name->end + 4;
  if (!wellFormed) {
    CHECK(!reply);
    return 0;
  }
  CHECK(reply);
  CHECK(reply->size() <= size + kReplyGrowth);
  const Bytes& r = *reply;
  std::size_t p = name->end;

  std::string lower = lowerText(name->text);
  if (lower.ends_with('.')) lower.pop_back();
  std::optional<IPv4> ip;
  if (lower.ends_with(kSuffix)) ip = Lookup(lower.substr(0, lower.size() - kSuffix.size()));
  bool known = ip && Get16(q, p) == 1;

  if (!known) {
    // The NXDOMAIN echo: the query with new flag bytes, nothing else.
    CHECK(r.size() == size);
    CHECK(r[2] == 0x81 && r[3] == 0x83);
    for (std::size_t i = 0; i < size; ++i) {
      if (i != 2 && i != 3) CHECK(r[i] == q[i]);
    }
    return 0;
  }

  // A query of a known name: the positive answer.
  CHECK(r.size() == p + 20);
  CHECK(r[0] == q[0] && r[1] == q[1]);
  CHECK(r[2] == 0x81 && r[3] == 0x80);
  CHECK(r[4] == q[4] && r[5] == q[5]);
  CHECK(Get16(r, 6) == 1 && Get16(r, 8) == 0 && Get16(r, 10) == 0);
  for (std::size_t i = 12; i < p + 4; ++i) CHECK(r[i] == q[i]);
  CHECK(r[p + 4] == 0xC0 && r[p + 5] == 0x0C);
  CHECK(Get16(r, p + 6) == 1 && Get16(r, p + 8) == 1);
  CHECK(Get16(r, p + 10) == 0 && Get16(r, p + 12) == kTTL);
  CHECK(Get16(r, p + 14) == 4);
  for (int i = 0; i < 4; ++i) CHECK(r[p + 16 + i] == (*ip)[i]);
  return 0;
}
