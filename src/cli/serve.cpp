/*
 * Starts the Linux panel service against the default control server URL.
 */
#include "cli/serve.h"

#include "control/api.h"
#include "runtime/linux.h"

namespace quenby::cli {

int ServeLinux(const std::string& dir, const std::string& address) {
  return ServeLinuxPanel(dir, address, quenby::DefaultControlURL());
}

}  // namespace quenby::cli
