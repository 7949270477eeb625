/*
 * Builds the iptables argument lists for three rules and runs them by locating `iptables` on the
 * path and running it captured, without a shell. The rules masquerade mesh-range traffic that
 * leaves through any other interface, and accept forwarding into and out of the interface. syncNAT
 * is the entry point. When NAT is wanted, it turns on IPv4 forwarding and then ensureNAT checks
 * each rule with `-C`, appending only the missing ones. When it is not wanted, removeNAT deletes
 * one copy of each rule. CleanupStaleNAT deletes repeated copies at startup.
 */
#include "tunnel/nat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "tunnel/spawn.h"

namespace quenby {

namespace {

constexpr const char* kForwardSwitch = "/proc/sys/net/ipv4/ip_forward";
constexpr const char* kNoIPTables = "要做出口节点或子网路由，需要系统里有 iptables";

}  // namespace

namespace tunnel {

// Every op yields the same rule order, so index i names the same rule in the `-C`, `-A` and `-D`
// lists; the op goes after `-t nat` for the masquerade rule and first for the FORWARD rules.
std::vector<std::vector<std::string>> natCommands(const std::string& name, const std::string& op) {
  return {
      {"-t", "nat", op, "POSTROUTING", "-s", kMeshRange, "!", "-o", name, "-m", "comment",
       "--comment", "quenby", "-j", "MASQUERADE"},
      {op, "FORWARD", "-i", name, "-m", "comment", "--comment", "quenby", "-j", "ACCEPT"},
      {op, "FORWARD", "-o", name, "-m", "comment", "--comment", "quenby", "-j", "ACCEPT"},
  };
}

}  // namespace tunnel

// Three failure kinds: no program gives ENOENT with empty text, a spawn failure keeps its errno,
// and a nonzero exit uses the captured output as the message.
Result<void> runIPTables(const std::vector<std::string>& args) {
  auto program = tunnel::LookPath("iptables");
  if (!program) return Fail(Error("", ENOENT));
  auto run = tunnel::RunCaptured(*program, args);
  if (!run) return Fail(Error("", run.error().errnum()));
  if (!run->ok) return Fail(Error(std::move(run->output)));
  return Ok();
}

// Open and write failures are ignored, and a short write is not retried.
void osWriteProc(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return;
  [[maybe_unused]] ssize_t n = ::write(fd.get(), data.data(), data.size());
}

// A failing check, for whatever reason, leads to an append; the first failing append stops the
// loop, leaving earlier rules in place.
Result<void> ensureNAT(const std::string& name) {
  if (!tunnel::LookPath("iptables")) return Fail(Error(kNoIPTables));
  auto checks = tunnel::natCommands(name, "-C");
  auto appends = tunnel::natCommands(name, "-A");
  for (size_t i = 0; i < checks.size(); ++i) {
    if (runIPTables(checks[i])) continue;
    if (auto r = runIPTables(appends[i]); !r) {
      return Fail(Error::Wrap("设置转发失败: %w", r.error()));
    }
  }
  return Ok();
}

// Each delete's result is discarded, so an absent rule counts as success.
Result<void> removeNAT(const std::string& name) {
  if (!tunnel::LookPath("iptables")) return Ok();
  for (const auto& cmd : tunnel::natCommands(name, "-D")) {
    (void)runIPTables(cmd);
  }
  return Ok();
}

// Forwarding is written before the rules are added, and a failed write is not reported.
Result<void> syncNAT(const std::string& name, bool wanted) {
  if (!wanted) return removeNAT(name);
  osWriteProc(kForwardSwitch, "1\n");
  return ensureNAT(name);
}

void CleanupStaleNAT(const std::string& name) {
  if (!tunnel::LookPath("iptables")) return;
  // Bounded: a rule that keeps reappearing is someone else's business.
  for (const auto& cmd : tunnel::natCommands(name, "-D")) {
    // Stops at the first failing delete, meaning no copy is left, or after 64 deletes of that
    // rule.
    for (int i = 0; i < 64 && runIPTables(cmd); ++i) {
    }
  }
}

}  // namespace quenby
