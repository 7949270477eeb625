#pragma once

#include <string>

namespace quenby::cli {

// Builds the Linux edition's runtime over the state directory and serves the
// panel on address until SIGINT or SIGTERM; returns the exit code.
int ServeLinux(const std::string& dir, const std::string& address);

}  // namespace quenby::cli
