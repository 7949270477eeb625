// A small printf-style formatter for texts of the system ("地址 %s", "%d"):
// %s takes a text, %d an integer, %w (errors only) a cause, %% a percent sign.
// g++ 12 has no std::format; this keeps the texts readable where they are used.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace quenby {
namespace detail {

struct FormatArg {
  FormatArg(std::string_view s) : text(s) {}
  FormatArg(const std::string& s) : text(s) {}
  FormatArg(const char* s) : text(s) {}
  template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>) && (!std::is_same_v<I, char>)
  FormatArg(I i) : owned(std::to_string(i)), text(owned) {}
  FormatArg(const FormatArg& o) : owned(o.owned), text(o.owned.empty() ? o.text : owned) {}

  std::string owned;
  std::string_view text;
};

std::string FormatImpl(std::string_view format, const std::string* cause,
                       std::initializer_list<FormatArg> args);

}  // namespace detail

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  return detail::FormatImpl(format, nullptr, {detail::FormatArg(args)...});
}

}  // namespace quenby
