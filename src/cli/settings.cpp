/*
 * Derives the registration page address from the default control server.
 */
#include "cli/settings.h"

#include "control/api.h"

namespace quenby::cli {

std::string RegistrationURL() { return quenby::DefaultControlURL() + "/register/"; }

}  // namespace quenby::cli
