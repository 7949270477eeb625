#include "cli/settings.h"

#include "control/api.h"

namespace quenby::cli {

std::string DefaultControlURL() { return MustControlURL(""); }

std::string RegistrationURL() { return DefaultControlURL() + "/register/"; }

}  // namespace quenby::cli
