/*
 * Builds error texts: a small formatter that fills placeholders in order, errors made from errno,
 * and searches along an error's chain of causes.
 */
#include "base/error.h"

#include <cstring>

namespace quenby {
namespace detail {

std::string FormatImpl(std::string_view format, const std::string* cause,
                       std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone '%' at the very end is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    switch (verb) {
      case '%':
        out += '%';
        break;
      case 'w':
        if (cause != nullptr) out += *cause;
        break;
      case 's':
      case 'd':
      case 'v':
        // %s, %d and %v take args in order, whatever their type: Format("%d of %s", 3, "x") gives
        // "3 of x". A missing arg shows as "%!s(MISSING)", and extra args are dropped.
        if (next != args.end()) {
          out += next->text;
          ++next;
        } else {
          out += "%!";
          out += verb;
          out += "(MISSING)";
        }
        break;
      // An unknown verb such as "%x" is copied unchanged.
      default:
        out += '%';
        out += verb;
    }
  }
  return out;
}

}  // namespace detail

Error Error::FromErrno(std::string_view context, int errnum) {
  std::string text(context);
  // An empty context leaves only the strerror text.
  if (!text.empty()) text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text), errnum);
}

bool Error::HasErrno(int errnum) const {
  return Find([errnum](const Error& e) { return e.errnum() == errnum; }) != nullptr;
}

bool Error::HasText(std::string_view text) const {
  return Find([text](const Error& e) { return e.text() == text; }) != nullptr;
}

}  // namespace quenby
