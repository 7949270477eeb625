// The quenby command line: sub-command dispatch, usage and `serve`.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quenby::cli {

inline constexpr const char* kVersion = "0.7.0";
inline constexpr const char* kDefaultStateDir = "/var/lib/quenby";
inline constexpr const char* kPanelAddress = "127.0.0.1:18720";

// Dispatches on the first argument (exact, case-sensitive) and returns the
// process exit code.
int LinuxMain(const std::vector<std::string>& args);
void printLinuxHelp(std::ostream& err);
int cmdLinuxServe();

}  // namespace quenby::cli
