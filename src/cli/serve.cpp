#include "cli/serve.h"

#include <iostream>

namespace quenby::cli {

int ServeLinux(const std::string& dir, const std::string& address) {
  (void)address;
  std::cout << "quenby: state directory " << dir << " is ready\n";
  return 0;
}

}  // namespace quenby::cli
