/*
 * Checks that TrimSpace strips Unicode spaces as well as ASCII ones, that FirstNonEmpty returns
 * the first entry that is non-blank after trimming, already trimmed, and that Time converts and
 * formats losslessly.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/time.h"

namespace quenby {
namespace {

TEST(Strings, TrimSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000名字\u00a0"), "名字");
  EXPECT_EQ(TrimSpace(" \u2003 "), "");
  EXPECT_EQ(TrimSpace("飞牛"), "飞牛");
}

TEST(Strings, FirstNonEmpty) {
  EXPECT_EQ(FirstNonEmpty({"", "  ", " a "}), "a");
  EXPECT_EQ(FirstNonEmpty({}), "");
  EXPECT_EQ(FirstNonEmpty({" ", ""}), "");
  EXPECT_EQ(FirstNonEmpty({"  /var/x  ", "/var/lib/quenby"}), "/var/x");
}

TEST(Time, SystemRoundTrip) {
  auto now = std::chrono::system_clock::now();
  Time t = Time::FromSystem(now);
  // Conversion to and from system_clock must be exact, with no precision lost.
  EXPECT_EQ(t.ToSystem(), now);
  EXPECT_FALSE(t.IsZero());
  EXPECT_TRUE(Time{}.IsZero());
  // 1000 ns prints as six fraction digits and -1 s as the previous day, so formatting handles
  // fractions and times before 1970.
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(0, 1000)), "1970-01-01T00:00:00.000001Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(-1)), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace quenby
