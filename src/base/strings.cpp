/*
 * Trims Unicode white space from both ends of UTF-8 text and builds blank checks and
 * first-non-blank selection on it. SpaceAt recognises one space at the front; SpaceBefore finds
 * one at the end by testing the last one to three bytes with SpaceAt.
 */
#include "base/strings.h"

#include <array>
#include <cstdint>

namespace quenby {
namespace {

// Length of the white-space character at the start of s, or 0.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  // The range '\t'..'\r' covers tab, LF, VT, FF and CR.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Multi-byte spaces of Unicode's White_Space property.
  static constexpr std::array<std::string_view, 17> kSpaces = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u3000"};
  for (std::string_view sp : kSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  // U+202F and U+205F count as spaces too, each three bytes long.
  if (s.starts_with("\u202f") || s.starts_with("\u205f")) return 3;
  return 0;
}

// A tail counts only when SpaceAt consumes it exactly: for text ending in U+3000 (e3 80 80), the
// one- and two-byte tails fail and the three-byte tail returns 3.
size_t SpaceBefore(std::string_view s) {
  // UTF-8 spaces are at most 3 bytes long.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (SpaceAt(tail) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// A value made only of white space is skipped like an empty one; the winner is returned trimmed,
// as a copy.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace quenby
