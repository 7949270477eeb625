// Running outside programs without a shell.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace quenby::tunnel {

// Finds an executable in PATH, like a shell would.
Result<std::string> LookPath(std::string_view name);

struct Finished {
  bool ok = false;      // exited with status 0
  std::string output;   // standard output and standard error together
};

// Runs program (a path) with args; standard input is /dev/null. Fails only
// when the program cannot be started.
Result<Finished> RunCaptured(const std::string& program, const std::vector<std::string>& args);

// The fd number a child started by SpawnWithOutput sees its extra fd as.
inline constexpr int kSpawnExtraFd = 3;

struct Spawned {
  pid_t pid = 0;
  UniqueFd output;  // our end of the child's standard output and standard error
};

// Starts program (a path) with args: standard input /dev/null, standard output
// and standard error on a socket whose other end is returned, and no other fd
// but extraFd (when >= 0), which the child gets as kSpawnExtraFd. env
// replaces the environment when given. The child handles signals by default.
Result<Spawned> SpawnWithOutput(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>* env = nullptr, int extraFd = -1);

// Spawn attributes that give a child default signal handling and an empty
// mask, whatever the service did with its own signals.
struct SpawnSignals {
  SpawnSignals();
  ~SpawnSignals();
  SpawnSignals(const SpawnSignals&) = delete;
  SpawnSignals& operator=(const SpawnSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace quenby::tunnel
