// Errors as values. An Error keeps its whole text, an optional errno and the
// error it wraps, so that callers can both show it and test for a cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace quenby {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, int errnum = 0) : text_(std::move(text)), errnum_(errnum) {}

  // "open /x: No such file or directory", carrying errnum.
  static Error FromErrno(std::string_view context, int errnum);

  // Wraps cause under a format whose "%w" takes the cause's text; the other
  // placeholders ("%s", "%d") take args in order.
  template <class... Args>
  static Error Wrap(std::string_view format, const Error& cause, const Args&... args) {
    Error e(FormatWith(format, cause.text(), args...));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& text() const { return text_; }
  // This error's own errno (0 for none); see HasErrno for the chain.
  int errnum() const { return errnum_; }
  const Error* cause() const { return cause_.get(); }

  bool HasErrno(int errnum) const;
  // True when this error or any cause has exactly this text.
  bool HasText(std::string_view text) const;
  // First error of the chain (this one included) for which pred holds.
  template <class Pred>
  const Error* Find(Pred pred) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (pred(*e)) return e;
    }
    return nullptr;
  }

 private:
  template <class... Args>
  static std::string FormatWith(std::string_view format, const std::string& causeText,
                                const Args&... args) {
    return detail::FormatImpl(format, &causeText, {detail::FormatArg(args)...});
  }

  std::string text_;
  int errnum_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline Result<void> Ok() { return {}; }

// Adds context to a failed Result: Context(r, "register failed: %w").
template <class T>
Result<T> Context(Result<T> r, std::string_view format) {
  if (r) return r;
  return Fail(Error::Wrap(format, r.error()));
}

}  // namespace quenby
