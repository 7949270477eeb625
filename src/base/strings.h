#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenby {

// Removes leading and trailing white space: ASCII space, tab, CR, LF, VT, FF
// and the Unicode spaces (U+0085, U+00A0, U+3000, ...) a user may type.
std::string_view TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

// The first value that is not blank, trimmed; empty when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

bool AsciiEqualFold(std::string_view a, std::string_view b);

}  // namespace quenby
