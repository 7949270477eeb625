/*
 * Parses and prints IP addresses, prefixes and host:port texts. ParseIP picks IPv4 when the text
 * has no colon; otherwise it splits off a `%zone` and hands the rest to inet_pton. String prints
 * IPv6 through Format6, which compresses the longest zero run. Masked clears host bits byte by
 * byte. SplitHostPort validates brackets and colons around the last colon, and JoinHostPort
 * reverses it.
 */
#include "tunnel/netaddr.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace quenby::tunnel {

namespace {

// The first twelve bytes of an IPv4-mapped address `::ffff:a.b.c.d`.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Example: groups `2001,db8,0,0,1,0,0,1` have two zero runs of length 2, at 2 and 5; the first
// wins, giving `2001:db8::1:0:0:1`. All zeros gives `::`. Because bestLen starts at 1, a lone zero
// group is never compressed.
std::string Format6(const std::array<uint8_t, 16>& b) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of at least two zero groups is written "::"; the first
  // one wins a tie.
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run; the loop's `++i` then lands just past it.
      i += bestLen - 1;
      continue;
    }
    // No separator at the start or right after `::`, which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

}  // namespace

bool IPAddr::Is4() const { return family == 4; }

IPAddr IPAddr::Unmap() const {
  if (family != 6 || !std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin())) {
    return *this;
  }
  IPAddr v4;
  v4.family = 4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

std::string IPAddr::String() const {
  if (family == 4) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  }
  // Covers family 0, the default of an unparsed IPAddr.
  if (family != 6) return "invalid IP";
  std::string out = Format6(bytes);
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // Rejects over-long text before any copy is made.
  if (text.empty() || text.size() > 64) return std::nullopt;
  IPAddr out;
  if (text.find(':') == std::string_view::npos) {
    std::string s(text);
    // inet_pton takes only the four-part dotted form and refuses leading zeros.
    if (::inet_pton(AF_INET, s.c_str(), out.bytes.data()) != 1) return std::nullopt;
    out.family = 4;
    return out;
  }
  std::string_view addr = text;
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    out.zone = std::string(text.substr(pct + 1));
    // `fe80::1%` is rejected: a percent sign needs a non-empty zone.
    if (out.zone.empty()) return std::nullopt;
    addr = text.substr(0, pct);
  }
  std::string s(addr);
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1) return std::nullopt;
  out.family = 6;
  return out;
}

IPPrefix IPPrefix::Masked() const {
  IPPrefix out = *this;
  out.addr.zone.clear();
  size_t n = addr.Size();
  for (size_t i = 0; i < n; ++i) {
    int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    out.addr.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return out;
}

std::string IPPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

Result<IPPrefix> ParseCIDR(std::string_view text) {
  auto bad = [text] { return Fail(Error("invalid CIDR address: " + std::string(text))); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view bitsText = text.substr(slash + 1);
  auto ip = ParseIP(text.substr(0, slash));
  // At most three digits keeps stoi in range, and digits only means bits cannot be negative.
  if (!ip || !ip->zone.empty() || !AllDigits(bitsText) || bitsText.size() > 3) return bad();
  int bits = std::stoi(std::string(bitsText));
  if (bits > static_cast<int>(ip->Size()) * 8) return bad();
  return IPPrefix{*ip, bits};
}

Result<HostPort> SplitHostPort(std::string_view text) {
  auto bad = [text](const char* why) {
    return Fail(Error(std::string("address ") + std::string(text) + ": " + why));
  };
  HostPort out;
  // The split is at the last colon. Example `[::1]:80`: `]` is at 4 and the colon at 5, giving
  // host `::1` and port `80`.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  if (!text.empty() && text.front() == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == text.size()) return bad("missing port in address");
    // The closing bracket must sit right before the last colon; `[::1]x:80` reports a missing
    // port.
    if (end + 1 != colon) {
      return bad(text[end + 1] == ':' ? "too many colons in address"
                                      : "missing port in address");
    }
    out.host = std::string(text.substr(1, end - 1));
    if (out.host.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
  } else {
    out.host = std::string(text.substr(0, colon));
    // Unbracketed `::1:80` leaves host `::1`, which is refused here.
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
    if (out.host.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
  }
  // The port may be empty (`host:` yields port `""`) and is not checked for digits.
  out.port = std::string(text.substr(colon + 1));
  if (out.port.find_first_of("[]") != std::string::npos) return bad("unexpected ']' in address");
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any host with a colon, including an IPv6 address with a zone, is bracketed, so SplitHostPort
  // can take it apart again.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace quenby::tunnel
