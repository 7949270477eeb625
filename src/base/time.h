// Instants as the control server writes them: RFC 3339 with an optional
// fraction of up to nine digits and "Z" or a numeric offset. The zero value is
// the year-1 instant 0001-01-01T00:00:00Z, which stands for "never".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quenby {

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unixSeconds = kZeroUnix;
  int32_t nanos = 0;          // 0..999999999
  int32_t offsetSeconds = 0;  // zone offset the text carried; kept for writing it back

  static Time FromUnix(int64_t seconds, int32_t nanos = 0) { return {seconds, nanos, 0}; }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  std::chrono::system_clock::time_point ToSystem() const;

  bool IsZero() const { return unixSeconds == kZeroUnix && nanos == 0; }
  // Same instant, whatever the zone.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
  }
};

// "2024-05-01T10:00:00.5+08:00"; trailing zeros of the fraction dropped, "Z"
// for a zero offset.
std::string FormatRFC3339(const Time& t);
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace quenby
