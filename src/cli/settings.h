// Settings with built-in defaults that the command line shows.
#pragma once

#include <string>

namespace quenby::cli {

// The control server the service signs in to: TARVIK_CONTROL_URL, else the
// local quenby-control on 127.0.0.1:8080.
std::string DefaultControlURL();
// Its account registration page.
std::string RegistrationURL();

}  // namespace quenby::cli
