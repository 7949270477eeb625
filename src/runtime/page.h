// The panel's page, fnos_ui.html, embedded in the program at build time.
#pragma once

#include <string_view>

namespace quenby {

std::string_view panelPage();

}  // namespace quenby
