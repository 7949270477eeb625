// Settings with built-in defaults that the command line shows.
#pragma once

#include <string>

namespace quenby::cli {

// The account registration page of the default control server.
std::string RegistrationURL();

}  // namespace quenby::cli
