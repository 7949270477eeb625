// The record codec. Each record declares its JSON shape once, as a field
// table, and that table drives both directions:
//
//   const json::Table<Peer>& Peer::JsonTable() {
//     static const json::Table<Peer> t("Peer", {
//         json::Field("id", &Peer::ID),
//         json::Field("exit_node", &Peer::ExitNode, json::kOmitEmpty),
//     });
//     return t;
//   }
//
// Encoding writes keys in table order and leaves out omit-empty fields that
// are empty (empty text, false, empty list, absent record). Decoding ignores
// unknown keys, leaves absent and null keys at their zero value, matches keys
// regardless of letter case (an exact match wins), and fails the whole decode
// when a listed key has the wrong JSON type. The parser stays inside json.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quenby::json {

struct EncodeOptions {
  bool indent = false;      // two spaces per level, no prefix, no final newline
  bool escapeHTML = true;   // "<", ">", "&" as \u003c, \u003e, \u0026
};

// Writes JSON tokens; commas, colons and indentation are its business.
class Writer {
 public:
  explicit Writer(EncodeOptions options) : options_(options) {}
  void BeginObject();
  void EndObject();
  void Key(std::string_view key);
  void BeginArray();
  void EndArray();
  void String(std::string_view s);
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Null();
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline(size_t depth);

  EncodeOptions options_;
  std::string out_;
  std::vector<size_t> counts_;  // members written per open container
  bool afterKey_ = false;
};

// A read-only view of one parsed JSON value.
class Node {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  explicit Node(const void* impl) : impl_(impl) {}

  Kind kind() const;
  // The JSON type in words: "string", "number", "bool", "array", "object".
  std::string_view TypeName() const;
  bool AsBool() const;
  const std::string& AsString() const;
  // The number as an integer, when it is one and fits.
  std::optional<int64_t> AsInt() const;
  std::string NumberText() const;
  size_t size() const;           // array length
  Node at(size_t index) const;   // array element
  // Object members in input order; the first error stops the walk.
  Result<void> ForEachMember(const std::function<Result<void>(std::string_view, Node)>& fn) const;

 private:
  const void* impl_;
};

Error TypeError(const Node& node, std::string_view where, std::string_view type);

template <class T>
struct Codec;

template <class R>
concept Record = requires { R::JsonTable(); };

enum FieldFlags { kNone = 0, kOmitEmpty = 1 };

template <class R>
struct FieldSpec {
  std::string_view key;
  bool omitEmpty;
  std::function<void(Writer&, const R&)> encode;
  std::function<bool(const R&)> empty;
  std::function<Result<void>(const Node&, R&, std::string_view where)> decode;
};

template <class R, class T>
FieldSpec<R> Field(std::string_view key, T R::*member, FieldFlags flags = kNone) {
  return FieldSpec<R>{
      key,
      (flags & kOmitEmpty) != 0,
      [member](Writer& w, const R& r) { Codec<T>::Encode(w, r.*member); },
      [member](const R& r) { return Codec<T>::Empty(r.*member); },
      [member](const Node& n, R& r, std::string_view where) {
        return Codec<T>::Decode(n, r.*member, where);
      },
  };
}

template <class R>
class Table {
 public:
  Table(std::string_view name, std::vector<FieldSpec<R>> fields)
      : name_(name), fields_(std::move(fields)) {}
  std::string_view name() const { return name_; }
  const std::vector<FieldSpec<R>>& fields() const { return fields_; }

  // An exact key match wins over a case-folded one.
  const FieldSpec<R>* Find(std::string_view key) const;

 private:
  std::string_view name_;
  std::vector<FieldSpec<R>> fields_;
};

bool KeyEqualFold(std::string_view a, std::string_view b);

template <class R>
const FieldSpec<R>* Table<R>::Find(std::string_view key) const {
  const FieldSpec<R>* folded = nullptr;
  for (const auto& f : fields_) {
    if (f.key == key) return &f;
    if (folded == nullptr && KeyEqualFold(f.key, key)) folded = &f;
  }
  return folded;
}

// Scalars.

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static Result<void> Decode(const Node& n, std::string& v, std::string_view where);
};

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static bool Empty(bool v) { return !v; }
  static Result<void> Decode(const Node& n, bool& v, std::string_view where);
};

Result<int64_t> DecodeInteger(const Node& n, std::string_view where, std::string_view type,
                              int64_t min, int64_t max);

template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
struct Codec<I> {
  static void Encode(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) {
      w.Uint(static_cast<uint64_t>(v));
    } else {
      w.Int(static_cast<int64_t>(v));
    }
  }
  static bool Empty(I v) { return v == 0; }
  static Result<void> Decode(const Node& n, I& v, std::string_view where) {
    if (n.kind() == Node::Kind::Null) return Ok();
    auto r = DecodeInteger(n, where, sizeof(I) == 8 ? "int64" : "int",
                           static_cast<int64_t>(std::numeric_limits<I>::min()),
                           std::numeric_limits<I>::max() > uint64_t(INT64_MAX)
                               ? INT64_MAX
                               : static_cast<int64_t>(std::numeric_limits<I>::max()));
    if (!r) return Fail(r.error());
    v = static_cast<I>(*r);
    return Ok();
  }
};

// A time is never "empty" for omission: like a struct, it is always written.
template <>
struct Codec<Time> {
  static void Encode(Writer& w, const Time& v) { w.String(FormatRFC3339(v)); }
  static bool Empty(const Time&) { return false; }
  static Result<void> Decode(const Node& n, Time& v, std::string_view where);
};

// Containers. An empty list is written as null (it holds nothing); wrap it in
// std::optional to write [] for a present empty list.

template <class T>
struct Codec<std::vector<T>> {
  static void Encode(Writer& w, const std::vector<T>& v) {
    if (v.empty()) {
      w.Null();
      return;
    }
    EncodeElements(w, v);
  }
  static void EncodeElements(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& e : v) Codec<T>::Encode(w, e);
    w.EndArray();
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static Result<void> Decode(const Node& n, std::vector<T>& v, std::string_view where) {
    if (n.kind() == Node::Kind::Null) {
      v.clear();
      return Ok();
    }
    if (n.kind() != Node::Kind::Array) return Fail(TypeError(n, where, "list"));
    std::vector<T> out(n.size());
    for (size_t i = 0; i < out.size(); ++i) {
      if (auto r = Codec<T>::Decode(n.at(i), out[i], where); !r) return r;
    }
    v = std::move(out);
    return Ok();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
    } else if constexpr (requires { Codec<T>::EncodeElements(w, *v); }) {
      Codec<T>::EncodeElements(w, *v);
    } else {
      Codec<T>::Encode(w, *v);
    }
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static Result<void> Decode(const Node& n, std::optional<T>& v, std::string_view where) {
    if (n.kind() == Node::Kind::Null) {
      v.reset();
      return Ok();
    }
    T value = v.value_or(T{});
    if (auto r = Codec<T>::Decode(n, value, where); !r) return r;
    v = std::move(value);
    return Ok();
  }
};

template <Record R>
struct Codec<R> {
  static void Encode(Writer& w, const R& r) {
    w.BeginObject();
    for (const auto& f : R::JsonTable().fields()) {
      if (f.omitEmpty && f.empty(r)) continue;
      w.Key(f.key);
      f.encode(w, r);
    }
    w.EndObject();
  }
  static bool Empty(const R&) { return false; }
  static Result<void> Decode(const Node& n, R& r, std::string_view where) {
    const auto& table = R::JsonTable();
    if (n.kind() == Node::Kind::Null) return Ok();
    if (n.kind() != Node::Kind::Object) {
      return Fail(TypeError(n, where.empty() ? table.name() : where, table.name()));
    }
    return n.ForEachMember([&](std::string_view key, Node value) -> Result<void> {
      const FieldSpec<R>* f = table.Find(key);
      if (f == nullptr) return Ok();
      std::string at(table.name());
      at += '.';
      at += f->key;
      return f->decode(value, r, at);
    });
  }
};

// Parses text and hands the root to visit; syntax errors are Go-like texts
// ("unexpected end of JSON input", "invalid character 'x' ...").
Result<void> Parse(std::string_view text, const std::function<Result<void>(const Node&)>& visit);

// Like Parse, but reads only the first JSON value of text and ignores what
// follows it, as a request body decoder that reads one value does.
Result<void> ParseFirst(std::string_view text,
                        const std::function<Result<void>(const Node&)>& visit);

template <class T>
std::string Encode(const T& value, EncodeOptions options = {}) {
  Writer w(options);
  Codec<T>::Encode(w, value);
  return w.Take();
}

// Decodes into an existing value: keys absent from text keep what out holds.
template <class T>
Result<void> DecodeInto(std::string_view text, T& out) {
  return Parse(text, [&out](const Node& root) { return Codec<T>::Decode(root, out, ""); });
}

// Decodes the first JSON value of text into out; anything after it is ignored.
template <class T>
Result<void> DecodeFirstInto(std::string_view text, T& out) {
  return ParseFirst(text, [&out](const Node& root) { return Codec<T>::Decode(root, out, ""); });
}

template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  if (auto r = DecodeInto(text, out); !r) return Fail(r.error());
  return out;
}

}  // namespace quenby::json
