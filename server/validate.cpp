/*
 * Checks the fields that devices and the registration page send before they are stored or shown.
 * Texts are read as strict UTF-8 by NextCodePoint and refused by Unprintable. Endpoints are split
 * at the last colon, and the host is tested as IPv4, bracketed IPv6 or a DNS name. Routes are
 * parsed as IPv4 prefixes and compared with the mesh range. Each check returns at its first
 * failure, and outside input reaches error texts only through Quote.
 */
#include "server/validate.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>

#include "base/strings.h"
#include "server/secrets.h"

namespace quenby::server {
namespace {

// Decodes one UTF-8 sequence at s[i], strictly (no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::optional<char32_t> NextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // A lead byte's high bits give the count n of continuation bytes and the payload bits kept in
  // cp; min is the smallest value that needs that length.
  size_t n;
  char32_t cp, min;
  if ((b & 0xE0) == 0xC0) {
    n = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The last continuation byte sits at i + n, so it must be below s.size(); a sequence cut off by
  // the end of the text fails.
  if (i + n >= s.size()) return std::nullopt;
  for (size_t k = 1; k <= n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // min rejects overlong forms: the bytes C0 80 build cp 0, which is below min 0x80. On any
  // failure i stays at the lead byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += n + 1;
  return cp;
}

bool Unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||      // C0, DEL, C1
         (cp >= 0x200B && cp <= 0x200F) ||                // zero widths, direction marks
         (cp >= 0x2028 && cp <= 0x202E) ||                // line separators, embeddings
         (cp >= 0x2060 && cp <= 0x206F) ||                // invisible operators, isolates
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);  // BOM, annotations
}

// Quotes outside input for an error text: at most 64 bytes, anything but
// printable ASCII as \xNN.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Only the first 64 bytes are shown, and "..." marks the cut. The quote and the backslash are
  // escaped too, so a"b prints as "a\x22b".
  for (size_t i = 0; i < s.size() && i < 64; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    }
  }
  if (s.size() > 64) out += "...";
  out += '"';
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  size_t start = 0;
  // Splits on dots, and the loop ends once start passes the end after the last label. An empty
  // label, as in "a..b" or from a leading dot, fails.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

struct Prefix {
  uint32_t addr;
  int bits;
};

std::optional<Prefix> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // The prefix length must be one or two digits with no leading zero, so "08" fails and stoi never
  // sees a large number.
  if (!AllDigits(bits) || bits.size() > 2 || (bits.size() == 2 && bits[0] == '0')) {
    return std::nullopt;
  }
  int n = std::stoi(std::string(bits));
  in_addr a{};
  if (n > 32 || inet_pton(AF_INET, addr.c_str(), &a) != 1) return std::nullopt;
  return Prefix{ntohl(a.s_addr), n};
}

// Zero is special-cased because shifting a 32-bit value by 32 is undefined; Mask(24) is
// 0xFFFFFF00.
uint32_t Mask(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

Result<void> CheckRoute(std::string_view route) {
  auto p = ParseCIDR(route);
  if (!p) return Fail(Format("route %s is not an IPv4 CIDR", Quote(route)));
  if ((p->addr & ~Mask(p->bits)) != 0) {
    return Fail(Format("route %s has address bits set beyond its prefix length", Quote(route)));
  }
  if (p->bits == 0) {
    return Fail(Format("route %s covers every address: offer an exit node instead", Quote(route)));
  }
  // Overlapping the mesh range would let this device capture other devices'
  // mesh addresses on every peer.
  const Prefix mesh = *ParseCIDR(kMeshCIDR);
  int common = std::min(p->bits, mesh.bits);
  if ((p->addr & Mask(common)) == (mesh.addr & Mask(common))) {
    return Fail(Format("route %s overlaps the mesh range %s", Quote(route), kMeshCIDR));
  }
  return Ok();
}

}  // namespace

// One malformed sequence or unprintable code point rejects the whole text. chars counts code
// points, not bytes, and is written only on success, so an empty text gives true and 0.
bool IsPrintableText(std::string_view text, size_t* chars) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    auto cp = NextCodePoint(text, i);
    if (!cp || Unprintable(*cp)) return false;
    ++count;
  }
  if (chars != nullptr) *chars = count;
  return true;
}

bool IsEndpoint(std::string_view text) {
  // Splitting at the last colon keeps the colons of a bracketed IPv6 address in the host:
  // "[fd00::1]:51820" gives the host "[fd00::1]".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // The port needs one to five digits and no leading zero, which excludes 0 and keeps stoi in
  // range; values above 65535 fail on the next line.
  if (!AllDigits(port) || port.size() > 5 || port[0] == '0') return false;
  if (std::stoi(std::string(port)) > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    return inet_pton(AF_INET6, inner.c_str(), &a) == 1;
  }
  // An unbracketed host that holds a colon, such as a bare IPv6 address, fails.
  if (host.find(':') != std::string_view::npos) return false;
  std::string h(host);
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) == 1) return true;
  // A name that looks like a dotted number but is not a valid address is not
  // a name either.
  if (!host.empty() && host.back() >= '0' && host.back() <= '9' &&
      host.find_first_not_of("0123456789.") == std::string_view::npos) {
    return false;
  }
  return IsDnsName(host);
}

Result<void> CheckRegisterRequest(const RegisterRequest& req) {
  if (IsBlank(req.Name)) return Fail("device name is required");
  if (req.Name.size() > kMaxNameBytes) return Fail("device name is longer than 64 bytes");
  if (!IsPrintableText(req.Name)) return Fail("device name has control or invisible characters");
  if (!IsWireGuardKey(req.PublicKey)) return Fail("public key is not 32 bytes of base64");
  if (req.Endpoints.size() > kMaxList) return Fail("more than 16 endpoints");
  for (const auto& e : req.Endpoints) {
    if (!IsEndpoint(e)) return Fail(Format("endpoint %s is not host:port", Quote(e)));
  }
  if (req.AdvertisedRoutes.size() > kMaxList) return Fail("more than 16 routes");
  for (const auto& r : req.AdvertisedRoutes) {
    if (auto ok = CheckRoute(r); !ok) return ok;
  }
  return Ok();
}

Result<void> CheckAccountName(std::string_view name) {
  size_t chars = 0;
  // chars counts code points, so the limit of 64 is in characters; a name that TrimSpace would
  // shorten is refused.
  if (name.empty() || !IsPrintableText(name, &chars) || chars > kMaxAccountChars ||
      TrimSpace(name) != name) {
    return Fail("account name must be 1 to 64 printable characters without spaces around them");
  }
  return Ok();
}

}  // namespace quenby::server
