/*
 * Starts outside programs with posix_spawn, without a shell. SpawnWithOutput builds file actions
 * that put standard input on /dev/null and both standard output and standard error on one end of a
 * socket pair. It can also pass one extra fd as kSpawnExtraFd, and it closes every other inherited
 * fd. SpawnSignals supplies attributes that reset the child's signal mask and dispositions.
 * RunCaptured spawns through SpawnWithOutput, drains the socket to end of file and then waits for
 * the child; LookPath searches the PATH directories for a regular executable file.
 */
#include "tunnel/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/fs.h"

extern char** environ;

namespace quenby::tunnel {

// The attributes give the child an empty mask and default handling for every signal; the flags
// make posix_spawn apply both.
SpawnSignals::SpawnSignals() {
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnSignals::~SpawnSignals() { posix_spawnattr_destroy(&attr_); }

Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  // Each colon-separated entry is tried in order. An empty entry, including an unset or empty
  // PATH, means the current directory, so "/usr/bin::/bin" tries /usr/bin, then ., then /bin.
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = PathJoin(dir.empty() ? "." : dir, name);
    struct stat st;
    // Any of the owner, group or other execute bits is enough; whether this process may actually
    // execute the file is not checked.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Error("exec: \"" + std::string(name) + "\": executable file not found in $PATH",
                    ENOENT));
}

namespace {

// Builds a null-terminated argv or envp array, with first as element 0 when given. The pointers
// stay valid only while texts and first live unchanged.
std::vector<char*> Pointers(const std::vector<std::string>& texts, const std::string* first) {
  std::vector<char*> out;
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Spawned> SpawnWithOutput(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>* env, int extraFd) {
  int sv[2];
  // SOCK_CLOEXEC keeps both ends out of other children; the dup2 actions in the child copy theirs
  // onto fds 1 and 2 without that flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail(Error::FromErrno("socketpair", errno));
  }
  UniqueFd ours(sv[0]), theirs(sv[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 2);
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, kSpawnExtraFd);
  // Closes every fd from 3 up, or from 4 when the extra fd occupies 3, so the child inherits
  // nothing else.
  posix_spawn_file_actions_addclosefrom_np(&fa, extraFd >= 0 ? kSpawnExtraFd + 1 : 3);
  // The service may block or ignore SIGTERM for its own signal handling;
  // the child must still stop on it.
  SpawnSignals signals;

  std::vector<char*> argv = Pointers(args, &program);
  std::vector<char*> envp;
  if (env != nullptr) envp = Pointers(*env, nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, signals.get(), argv.data(),
                         env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Error::FromErrno("start " + program, rc));
  // theirs is closed when this function returns, so only the child holds that end and its exit
  // produces end of file on ours.
  return Spawned{pid, std::move(ours)};
}

Result<Finished> RunCaptured(const std::string& program, const std::vector<std::string>& args) {
  auto child = SpawnWithOutput(program, args);
  if (!child) return Fail(child.error());
  pid_t pid = child->pid;
  UniqueFd& ours = child->output;

  Finished out;
  char buf[4096];
  for (;;) {
    // Reads until end of file or an error other than EINTR. Appending stops once 65536 bytes are
    // held, but reading goes on so the child never blocks on a full socket.
    ssize_t n = ::read(ours.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.output.size() < 65536) out.output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  // Retried on EINTR until the child is collected.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal counts as not ok, as does any nonzero exit status.
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

}  // namespace quenby::tunnel
