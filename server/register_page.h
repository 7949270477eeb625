// The account registration page: one small form, no outside resources.
#pragma once

#include <string>
#include <string_view>

namespace quenby::server {

// The form, with a message above it when message is not empty (an error of
// the last attempt).
std::string RegisterPage(std::string_view message);
// The page after a successful registration.
std::string RegisteredPage(std::string_view username);
// Text with &, <, >, " and ' escaped for HTML.
std::string HtmlEscape(std::string_view text);

}  // namespace quenby::server
