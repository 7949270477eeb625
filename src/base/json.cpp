/*
 * Implements the JSON writer, the read-only parsed-value view and the scalar decoders behind the
 * field-table codec. Writer appends tokens to one string and keeps, for each open container, a
 * count of members written, which decides commas and indentation; text goes through its own
 * quoting that never emits invalid UTF-8. Parsing uses nlohmann's ordered_json, so object members
 * keep their input order. A Node only points into the document ParseDoc owns, so Nodes are valid
 * only while the visit callback runs.
 */
#include "base/json.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace quenby::json {
namespace {

using Doc = nlohmann::ordered_json;

// Every Node's impl_ is the address of an ordered_json value; this turns it back.
const Doc& D(const void* p) { return *static_cast<const Doc*>(p); }

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
  };
  if (c < 0x80) return 1;
  // Lead bytes 0xc0 and 0xc1 only start overlong two-byte forms, so they fall through to 0; so do
  // stray continuation bytes 0x80..0xbf.
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xe0 && c1 < 0xa0) return 0;  // overlong
    if (c == 0xed && c1 > 0x9f) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // 0xf0 needs a second byte of at least 0x90 (else overlong), and 0xf4 at most 0x8f, which
    // keeps code points at or below U+10FFFF.
    if (c == 0xf0 && c1 < 0x90) return 0;
    if (c == 0xf4 && c1 > 0x8f) return 0;
    return 4;
  }
  return 0;
}

void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";  // invalid UTF-8 is replaced, never passed through
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      AppendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace

// ---- Writer ----

void Writer::Newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Decides the separator before a value: nothing right after a key (Key already placed it), nothing
// at top level, otherwise a comma from the second member on and, when indenting, a newline at the
// current depth.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (options_.indent) Newline(counts_.size());
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  counts_.push_back(0);
}

// Closes at the parent's depth and only when members were written, so an empty object stays "{}".
// With indent, {"a":1} comes out as "{\n  \"a\": 1\n}".
void Writer::EndObject() {
  size_t n = counts_.back();
  counts_.pop_back();
  if (options_.indent && n > 0) Newline(counts_.size());
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void Writer::EndArray() {
  size_t n = counts_.back();
  counts_.pop_back();
  if (options_.indent && n > 0) Newline(counts_.size());
  out_ += ']';
}

// Key counts as the member for comma purposes; afterKey_ then makes the value that follows skip
// BeforeValue's comma and newline.
void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key, options_.escapeHTML);
  out_ += options_.indent ? ": " : ":";
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, options_.escapeHTML);
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t i) {
  BeforeValue();
  out_ += std::to_string(i);
}

void Writer::Uint(uint64_t u) {
  BeforeValue();
  out_ += std::to_string(u);
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

// ---- Node ----

Node::Kind Node::kind() const {
  // Integer, unsigned and float numbers all map to Number; every other type, null among them, maps
  // to Null.
  switch (D(impl_).type()) {
    case Doc::value_t::boolean: return Kind::Bool;
    case Doc::value_t::number_integer:
    case Doc::value_t::number_unsigned:
    case Doc::value_t::number_float: return Kind::Number;
    case Doc::value_t::string: return Kind::String;
    case Doc::value_t::array: return Kind::Array;
    case Doc::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}

std::string_view Node::TypeName() const {
  switch (kind()) {
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Null: return "null";
  }
  return "null";
}

bool Node::AsBool() const { return D(impl_).get<bool>(); }
const std::string& Node::AsString() const { return D(impl_).get_ref<const std::string&>(); }

std::optional<int64_t> Node::AsInt() const {
  const Doc& d = D(impl_);
  // nlohmann reports unsigned numbers as integers too, so the signed case must exclude them.
  // Floats such as 1.0 and unsigned values above INT64_MAX yield nullopt.
  if (d.is_number_integer() && !d.is_number_unsigned()) return d.get<int64_t>();
  if (d.is_number_unsigned()) {
    auto u = d.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  return std::nullopt;
}

// The number written back as JSON text, used for error messages such as "number 3.5".
std::string Node::NumberText() const { return D(impl_).dump(); }
size_t Node::size() const { return D(impl_).is_array() ? D(impl_).size() : 0; }
// The index must be below size(); no bounds check happens here.
Node Node::at(size_t index) const { return Node(&D(impl_)[index]); }

Result<void> Node::ForEachMember(
    const std::function<Result<void>(std::string_view, Node)>& fn) const {
  for (const auto& [key, value] : D(impl_).items()) {
    if (auto r = fn(key, Node(&value)); !r) return r;
  }
  return Ok();
}

// ---- Decoding ----

Error TypeError(const Node& node, std::string_view where, std::string_view type) {
  std::string what(node.TypeName());
  if (node.kind() == Node::Kind::Number) {
    what += ' ';
    what += node.NumberText();
  }
  return Error(Format("json: cannot unmarshal %s into field %s of type %s", what, where, type));
}

// Only ASCII letters are folded; every other byte must match exactly.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<void> Codec<std::string>::Decode(const Node& n, std::string& v, std::string_view where) {
  // Null leaves v as it was, so a null key keeps whatever value the caller had.
  if (n.kind() == Node::Kind::Null) return Ok();
  if (n.kind() != Node::Kind::String) return Fail(TypeError(n, where, "string"));
  v = n.AsString();
  return Ok();
}

Result<void> Codec<bool>::Decode(const Node& n, bool& v, std::string_view where) {
  if (n.kind() == Node::Kind::Null) return Ok();
  if (n.kind() != Node::Kind::Bool) return Fail(TypeError(n, where, "bool"));
  v = n.AsBool();
  return Ok();
}

// Null is not handled here; each caller checks it first. Floats and values outside [min, max] give
// the same type error as a wrong JSON type.
Result<int64_t> DecodeInteger(const Node& n, std::string_view where, std::string_view type,
                              int64_t min, int64_t max) {
  if (n.kind() != Node::Kind::Number) return Fail(TypeError(n, where, type));
  auto i = n.AsInt();
  if (!i || *i < min || *i > max) return Fail(TypeError(n, where, type));
  return *i;
}

Result<void> Codec<Time>::Decode(const Node& n, Time& v, std::string_view where) {
  if (n.kind() == Node::Kind::Null) return Ok();
  if (n.kind() != Node::Kind::String) return Fail(TypeError(n, where, "time"));
  auto t = ParseRFC3339(n.AsString());
  // A string that is not RFC 3339 fails with the parse error wrapped and the field path added.
  if (!t) return Fail(Error::Wrap("json: field %s: %w", t.error(), where));
  v = *t;
  return Ok();
}

namespace {

Result<void> ParseDoc(std::string_view text, bool wholeText,
                      const std::function<Result<void>(const Node&)>& visit) {
  Doc doc;
  try {
    if (wholeText) {
      // Parsing the whole range makes any non-space text after the first value a syntax error.
      doc = Doc::parse(text.begin(), text.end());
    } else {
      // The stream form stops after the first value and leaves the rest unread.
      std::istringstream in{std::string(text)};
      in >> doc;
    }
  } catch (const Doc::parse_error& e) {
    // An error offset past the end, or input that is only white space, becomes the Go-style
    // end-of-input message.
    if (e.byte >= text.size() || text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Fail("unexpected end of JSON input");
    }
    // The character at e.byte - 1 is shown, e.g. 'x' for an error offset of 2 in "{x"; unprintable
    // bytes appear as '?'.
    char c = e.byte > 0 ? text[e.byte - 1] : text[0];
    std::string shown = (c >= 0x20 && c < 0x7f) ? std::string(1, c) : std::string("?");
    return Fail(Format("invalid character '%s' at offset %d", shown, e.byte));
  } catch (const std::exception& e) {
    return Fail(Format("invalid JSON: %s", e.what()));
  }
  // visit runs outside the try, so exceptions it throws are not turned into errors here, and doc
  // is destroyed when it returns.
  return visit(Node(&doc));
}

}  // namespace

Result<void> Parse(std::string_view text, const std::function<Result<void>(const Node&)>& visit) {
  return ParseDoc(text, true, visit);
}

Result<void> ParseFirst(std::string_view text,
                        const std::function<Result<void>(const Node&)>& visit) {
  return ParseDoc(text, false, visit);
}

}  // namespace quenby::json
