// Forwarding and source NAT for a device that serves as exit node or subnet
// router. The rules are iptables rules commented "quenby"; the iptables
// command runs without a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenby {

inline constexpr const char* kMeshRange = "100.64.0.0/24";

// Wanted: forwarding on, the three rules present once. Not wanted: rules gone.
// Forwarding is never switched off again.
Result<void> syncNAT(const std::string& name, bool wanted);
Result<void> ensureNAT(const std::string& name);
// Deletes one copy of each rule; never fails.
Result<void> removeNAT(const std::string& name);
// Runs iptables; a failure's text is the command's combined output.
Result<void> runIPTables(const std::vector<std::string>& args);
void osWriteProc(const std::string& path, std::string_view data);

// Deletes every copy of the rules for the interface. A killed service leaves
// its rules behind, and the next one would otherwise find them "present" and
// later remove only one copy. Call once at service start, before the first
// apply. Never fails.
void CleanupStaleNAT(const std::string& name);

namespace tunnel {
// The check, append or delete command of each rule, in the order
// Masquerade, Forward in, Forward out. op is "-C", "-A" or "-D".
std::vector<std::vector<std::string>> natCommands(const std::string& name, const std::string& op);
}  // namespace tunnel

}  // namespace quenby
