// Builds DNS query datagrams for the responder's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenby::meshdns::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kAAAA = 28;
inline constexpr std::uint16_t kANY = 255;

inline void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// The labels' bytes as given, then the zero byte.
inline Bytes EncodeName(const std::vector<std::string>& labels) {
  Bytes b;
  for (const auto& l : labels) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  return b;
}

// The header as a stub resolver sends it (RD set), one question.
inline Bytes Header(std::uint16_t id, std::uint16_t arcount = 0, std::uint8_t flags2 = 0x01,
                    std::uint8_t flags3 = 0x00) {
  Bytes b;
  Put16(b, id);
  b.push_back(flags2);
  b.push_back(flags3);
  Put16(b, 1);  // QDCOUNT
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, arcount);
  return b;
}

inline Bytes Query(std::uint16_t id, const std::vector<std::string>& labels, std::uint16_t qtype,
                   std::uint16_t qclass = 1) {
  Bytes b = Header(id);
  Bytes n = EncodeName(labels);
  b.insert(b.end(), n.begin(), n.end());
  Put16(b, qtype);
  Put16(b, qclass);
  return b;
}

// An EDNS(0) OPT record: root name, type 41, payload size 1232, no options.
inline Bytes OptRecord() {
  Bytes b{0};
  Put16(b, 41);
  Put16(b, 1232);
  b.insert(b.end(), {0, 0, 0, 0});
  Put16(b, 0);
  return b;
}

inline Bytes QueryWithOpt(std::uint16_t id, const std::vector<std::string>& labels,
                          std::uint16_t qtype) {
  Bytes b = Query(id, labels, qtype);
  b[11] = 1;  // ARCOUNT
  Bytes opt = OptRecord();
  b.insert(b.end(), opt.begin(), opt.end());
  return b;
}

inline Bytes Denied(Bytes q) {
  q[2] = 0x81;
  q[3] = 0x83;
  return q;
}

}  // namespace quenby::meshdns::testing
