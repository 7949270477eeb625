/*
 * Tests the table-driven JSON codec. Each struct exposes a static JsonTable that lists, in order,
 * a key, a member pointer and options, and Encode, Decode and DecodeInto walk that table. The
 * cases cover omit-empty rules, output order, indented layout, string escaping, case-insensitive
 * key matching, nulls, error texts, RFC 3339 times, and oversized or deeply nested input that must
 * be rejected.
 */
#include <gtest/gtest.h>

#include <optional>

#include "base/json.h"

namespace quenby {
namespace {

// Minimal nested type, used both as an optional child object and as a list element.
struct Inner {
  std::string Name;
  // The function-local static builds the table once, on first use, and the same table is returned
  // afterwards.
  static const json::Table<Inner>& JsonTable() {
    static const json::Table<Inner> t("Inner", {json::Field("name", &Inner::Name)});
    return t;
  }
};

struct Sample {
  std::string Text;
  std::string Maybe;
  bool Flag = false;
  int Port = 0;
  std::vector<std::string> List;
  // Always has no kOmitEmpty, so when empty it is written as null rather than dropped or written
  // as [].
  std::vector<std::string> Always;
  // As an optional, Present is null while unset and [] once set to an empty vector, which tells
  // "absent" apart from "empty".
  std::optional<std::vector<std::string>> Present;
  std::optional<Inner> Child;
  std::vector<Inner> Children;
  // A zero Time still encodes as 0001-01-01T00:00:00Z even though its field is marked kOmitEmpty.
  Time When;
  static const json::Table<Sample>& JsonTable() {
    using json::Field;
    using json::kOmitEmpty;
    static const json::Table<Sample> t("Sample", {
        Field("text", &Sample::Text),
        Field("maybe", &Sample::Maybe, kOmitEmpty),
        Field("flag", &Sample::Flag, kOmitEmpty),
        Field("port", &Sample::Port),
        Field("list", &Sample::List, kOmitEmpty),
        Field("always", &Sample::Always),
        Field("present", &Sample::Present),
        Field("child", &Sample::Child, kOmitEmpty),
        Field("children", &Sample::Children, kOmitEmpty),
        Field("when", &Sample::When, kOmitEmpty),
    });
    return t;
  }
};

TEST(JsonEncode, CompactOmitsEmptyAndKeepsTableOrder) {
  Sample s;
  // Key order follows the table, not alphabetical order; maybe, flag, list, child and children are
  // dropped as empty, but when stays.
  EXPECT_EQ(json::Encode(s),
            R"({"text":"","port":0,"always":null,"present":null,"when":"0001-01-01T00:00:00Z"})");
  // A set optional counts as non-empty even when its content is empty, so child encodes as
  // {"name":""}.
  s.Present = std::vector<std::string>{};
  s.Flag = true;
  s.Child = Inner{};
  EXPECT_EQ(json::Encode(s),
            R"({"text":"","flag":true,"port":0,"always":null,"present":[],"child":{"name":""},)"
            R"("when":"0001-01-01T00:00:00Z"})");
}

TEST(JsonEncode, IndentedLayout) {
  Sample s;
  s.Text = "a";
  s.List = {"x", "y"};
  s.Children = {Inner{"c"}};
  s.Present = std::vector<std::string>{};
  // Each level indents by two spaces, while the empty Present array stays on one line as [].
  EXPECT_EQ(json::Encode(s, {.indent = true}),
            "{\n"
            "  \"text\": \"a\",\n"
            "  \"port\": 0,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"always\": null,\n"
            "  \"present\": [],\n"
            "  \"children\": [\n"
            "    {\n"
            "      \"name\": \"c\"\n"
            "    }\n"
            "  ],\n"
            "  \"when\": \"0001-01-01T00:00:00Z\"\n"
            "}");
}

TEST(JsonEncode, Escaping) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"q\"\\\n\r\t", true, R"("q\"\\\n\r\t")"},
      {std::string("\x01\x1f", 2), true, R"("\u0001\u001f")"},
      {"飞牛NAS", true, "\"飞牛NAS\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", false, R"("\u2028\u2029")"},
      {"bad\xff", true, R"("bad\ufffd")"},
  };
  for (const auto& c : cases) {
    Inner in{c.in};
    std::string got = json::Encode(in, {.escapeHTML = c.html});
    EXPECT_EQ(got, "{\"name\":" + c.want + "}") << c.in;
  }
}

TEST(JsonDecode, KeysMatchRegardlessOfCaseExactWins) {
  // "TEXT" and "Port" reach text and port by case-insensitive matching, and an unknown key with a
  // nested value is skipped without error.
  auto s = json::Decode<Sample>(R"({"TEXT":"folded","Port":7,"unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Text, "folded");
  EXPECT_EQ(s->Port, 7);

  // An exact key wins over a folded one, whatever the input order.
  struct Exact {
    std::string Lower, Upper;
    static const json::Table<Exact>& JsonTable() {
      static const json::Table<Exact> t("Exact", {json::Field("name", &Exact::Lower),
                                                  json::Field("Name", &Exact::Upper)});
      return t;
    }
  };
  // Each key has an exact match here, so "Name" cannot land in Lower through folding, even though
  // it comes first.
  auto e = json::Decode<Exact>(R"({"Name":"U","name":"l"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Lower, "l");
  EXPECT_EQ(e->Upper, "U");
}

TEST(JsonDecode, NullAndAbsentLeaveZero) {
  // A null for any field kind leaves that field at its zero value, and a top-level null below is
  // also accepted.
  auto s = json::Decode<Sample>(
      R"({"text":null,"flag":null,"port":null,"list":null,"child":null,"when":null})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Text, "");
  EXPECT_FALSE(s->Child.has_value());
  EXPECT_TRUE(s->When.IsZero());

  auto top = json::Decode<Sample>("null");
  ASSERT_TRUE(top);
}

TEST(JsonDecode, DecodeIntoKeepsFieldsTheTextLacks) {
  Sample s;
  s.Text = "kept";
  s.Port = 9;
  // DecodeInto changes only the keys present in the text, so Text keeps its earlier value.
  ASSERT_TRUE(json::DecodeInto(R"({"port":10})", s));
  EXPECT_EQ(s.Text, "kept");
  EXPECT_EQ(s.Port, 10);
}

TEST(JsonDecode, Errors) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"text":"abc)", "unexpected end of JSON input"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into field Sample.flag of type bool"},
      {R"({"text":1})", "json: cannot unmarshal number 1 into field Sample.text of type string"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into field Sample.port of type int"},
      {R"({"port":4294967296})",
       "json: cannot unmarshal number 4294967296 into field Sample.port of type int"},
      {R"({"list":"x"})", "json: cannot unmarshal string into field Sample.list of type list"},
      {R"({"children":[{"name":false}]})",
       "json: cannot unmarshal bool into field Inner.name of type string"},
      {R"([1])", "json: cannot unmarshal array into field Sample of type Sample"},
      {"<html>", "invalid character '<' at offset 1"},
      {R"({"when":"yesterday"})",
       "json: field Sample.when: parsing time \"yesterday\": not an RFC 3339 date-time"},
  };
  // The end-of-input message covers empty, blank and truncated input. Type errors name the struct,
  // the field key and the target type, and 4294967296 (2^32) is rejected as an int just like 1.5.
  // A non-object at the top level is reported against Sample itself.
  for (const auto& c : cases) {
    auto s = json::Decode<Sample>(c.input);
    ASSERT_FALSE(s) << c.input;
    EXPECT_EQ(s.error().text(), c.want) << c.input;
  }
}

TEST(JsonDecode, TimesWithOffsetsAndFractions) {
  struct Case {
    std::string text;
    int64_t unix;
    int32_t nanos;
    std::string reencoded;
  } cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600, 0, "2024-05-01T10:00:00Z"},
      {"2024-05-01T18:00:00+08:00", 1714557600, 0, "2024-05-01T18:00:00+08:00"},
      {"2024-05-01T10:00:00.123456789Z", 1714557600, 123456789, "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T09:30:00.5-00:30", 1714557600, 500000000, "2024-05-01T09:30:00.5-00:30"},
      {"2024-05-01T10:00:00+00:00", 1714557600, 0, "2024-05-01T10:00:00Z"},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, "0001-01-01T00:00:00Z"},
  };
  // 18:00+08:00 and 09:30:00.5-00:30 both resolve to 10:00Z, giving 1714557600 seconds.
  // Re-encoding keeps the original offset and fraction digits, except that +00:00 comes back as Z.
  for (const auto& c : cases) {
    auto s = json::Decode<Sample>(R"({"when":")" + c.text + R"("})");
    ASSERT_TRUE(s) << c.text << ": " << s.error().text();
    EXPECT_EQ(s->When.unixSeconds, c.unix) << c.text;
    EXPECT_EQ(s->When.nanos, c.nanos) << c.text;
    EXPECT_EQ(FormatRFC3339(s->When), c.reencoded);
  }
  // Each of these is rejected for one reason: a space separator, no zone, 30 February, ten
  // fraction digits, a dot with no digits, hour 24, or an offset without a colon.
  for (std::string bad : {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00", "2024-02-30T10:00:00Z",
                          "2024-05-01T10:00:00.1234567890Z", "2024-05-01T10:00:00.Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:00:00+0800"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(JsonDecode, LargeGarbageFailsCleanly) {
  // 10 << 20 is a 10 MiB run of 'x', and the second input nests 100000 arrays; both must come back
  // as errors.
  std::string garbage(10 << 20, 'x');
  auto s = json::Decode<Sample>(garbage);
  ASSERT_FALSE(s);
  std::string deep(100000, '[');
  EXPECT_FALSE(json::Decode<Sample>(deep));
}

}  // namespace
}  // namespace quenby
