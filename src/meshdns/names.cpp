#include "meshdns/names.h"

#include <idn2.h>
#include <unicase.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/strings.h"

namespace quenby::meshdns {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one code point at the start of s (not empty). Invalid or truncated
// sequences, overlong forms and surrogates decode as U+FFFD of length 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return {kReplacement, 1};
  for (size_t i = 2; i < n; ++i) {
    if (!isContinuation(b(i))) return {kReplacement, 1};
  }
  char32_t r = c0 & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) r = (r << 6) | (b(i) & 0x3F);
  return {r, n};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

std::optional<std::string> idn2ToASCII(const std::string& name, int flags) {
  char* raw = nullptr;
  int rc = idn2_to_ascii_8z(name.c_str(), &raw, flags);
  std::unique_ptr<char, FreeDeleter> out(raw);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out.get());
}

}  // namespace

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (isASCII(text)) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  while (!text.empty()) {
    auto [r, n] = decodeRune(text);
    appendRune(out, static_cast<char32_t>(uc_tolower(r)));
    text.remove_prefix(n);
  }
  return out;
}

std::optional<std::string> toASCII(std::string_view name) {
  // libidn2 reads a C string: a NUL inside would cut the name short. U+0000
  // is refused under STD3 rules anyway.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(name);
  // With STD3 rules on, libidn2 drops the characters those rules disallow
  // (space, "_", "≠", ...) instead of refusing the name. Converting once more
  // with the rules off keeps them; the two results agree exactly when the name
  // holds none of them.
  auto strict = idn2ToASCII(text, IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  if (!strict) return std::nullopt;
  auto lax = idn2ToASCII(text, IDN2_NONTRANSITIONAL);
  if (!lax || *lax != *strict) return std::nullopt;
  return strict;
}

namespace {

// White space at either end starts with a space byte or a UTF-8 lead byte
// and ends with a space byte or a continuation byte: a name between two
// visible ASCII characters needs no trimming. Spares TrimSpace per query.
std::string_view trim(std::string_view s) {
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return TrimSpace(s);
}

}  // namespace

std::vector<std::string> keys(std::string_view name) {
  std::string plain = lowerText(trim(name));
  if (plain.ends_with(kSuffix)) plain.resize(plain.size() - kSuffix.size());
  if (plain.ends_with('.')) plain.pop_back();

  std::vector<std::string> out;
  if (plain.empty()) return out;
  // ASCII text maps to itself under UTS #46 or is refused, so it never has a
  // second key; this spares libidn2 on every ordinary query.
  bool ascii = isASCII(plain);
  out.push_back(plain);
  if (ascii) return out;
  if (auto idna = toASCII(plain); idna && !idna->empty() && *idna != plain) {
    out.push_back(lowerText(*idna));
  }
  return out;
}

std::optional<IPv4> ipv4Of(std::span<const std::uint8_t> ip) {
  IPv4 v4;
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), v4.begin());
    return v4;
  }
  if (ip.size() == 16 && std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
      ip[10] == 0xFF && ip[11] == 0xFF) {
    std::copy(ip.begin() + 12, ip.end(), v4.begin());
    return v4;
  }
  return std::nullopt;
}

}  // namespace quenby::meshdns
