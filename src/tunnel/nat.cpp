#include "tunnel/nat.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "tunnel/engine.h"

extern char** environ;

namespace quenby {

namespace {

constexpr const char* kForwardSwitch = "/proc/sys/net/ipv4/ip_forward";
constexpr const char* kNoIPTables = "要做出口节点或子网路由，需要系统里有 iptables";

}  // namespace

namespace tunnel {

std::vector<std::vector<std::string>> natCommands(const std::string& name, const std::string& op) {
  return {
      {"-t", "nat", op, "POSTROUTING", "-s", kMeshRange, "!", "-o", name, "-m", "comment",
       "--comment", "quenby", "-j", "MASQUERADE"},
      {op, "FORWARD", "-i", name, "-m", "comment", "--comment", "quenby", "-j", "ACCEPT"},
      {op, "FORWARD", "-o", name, "-m", "comment", "--comment", "quenby", "-j", "ACCEPT"},
  };
}

}  // namespace tunnel

Result<void> runIPTables(const std::vector<std::string>& args) {
  auto program = tunnel::LookPath("iptables");
  if (!program) return Fail(Error(""));

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(Error(""));
  UniqueFd ours(sv[0]), theirs(sv[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(program->data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error(""));
  theirs.reset();

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(ours.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 65536) output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Error(std::move(output)));
  return Ok();
}

void osWriteProc(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return;
  [[maybe_unused]] ssize_t n = ::write(fd.get(), data.data(), data.size());
}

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

Result<void> removeNAT(const std::string& name) {
  if (!tunnel::LookPath("iptables")) return Ok();
  for (const auto& cmd : tunnel::natCommands(name, "-D")) {
    (void)runIPTables(cmd);
  }
  return Ok();
}

Result<void> syncNAT(const std::string& name, bool wanted) {
  if (!wanted) return removeNAT(name);
  osWriteProc(kForwardSwitch, "1\n");
  return ensureNAT(name);
}

void CleanupStaleNAT(const std::string& name) {
  if (!tunnel::LookPath("iptables")) return;
  // Bounded: a rule that keeps reappearing is someone else's business.
  for (const auto& cmd : tunnel::natCommands(name, "-D")) {
    for (int i = 0; i < 64 && runIPTables(cmd); ++i) {
    }
  }
}

}  // namespace quenby
