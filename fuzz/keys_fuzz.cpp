// Any name: keys never crash, give at most two keys, ignore surrounding
// white space, and the ASCII shortcut agrees with the full IDNA conversion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "meshdns/names.h"

using namespace quenby::meshdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1500) return 0;
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto ks = keys(name);
  if (ks.size() > 2) std::abort();
  for (const auto& k : ks) {
    if (k.empty() || lowerText(k) != k) std::abort();
  }
  if (ks.size() == 2 && ks[0] == ks[1]) std::abort();
  // White space around a name never changes its keys.
  if (keys(quenby::TrimSpace(name)) != ks) std::abort();

  // ASCII text converts to itself or not at all.
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string lower = lowerText(name);
    if (auto idna = toASCII(lower); idna && *idna != lower) std::abort();
  }
  return 0;
}
