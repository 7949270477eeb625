// Running outside programs without a shell.
#pragma once

#include <spawn.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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
