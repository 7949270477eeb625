// Test helpers for code that changes the host's network: every test body
// runs in a forked process with its own network, mount and PID namespaces,
// so links, routes, iptables rules and wireguard-go children vanish with it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenby::testing {

#define QUENBY_REQUIRE_ROOT()                                                             \
  do {                                                                                    \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates network namespaces";       \
  } while (0)

// A line-based message pipe between the test and a namespace process.
class Channel {
 public:
  explicit Channel(int fd = -1) : fd_(fd) {}
  void Send(std::string_view line) const;
  // The next line; empty at end of stream.
  std::string Recv() const;
  // Receives and checks the next line.
  void Expect(std::string_view line) const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Runs body in a new network + mount + PID namespace with lo up and a
// private tmpfs on /run (wireguard-go's socket directory lives there).
// Failures of EXPECT/ASSERT inside body are reported in the test that
// started it. When body returns, the tunnel is torn down and every process
// of the namespace is killed.
class NsProcess {
 public:
  explicit NsProcess(std::function<void(Channel&)> body);
  ~NsProcess();
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;

  // A process inside the namespaces, for /proc/<pid>/ns/net.
  pid_t pid() const { return pid_; }
  const Channel& channel() const { return channel_; }
  // Waits for the end and reports what failed inside.
  void Wait();

 private:
  pid_t pid_ = -1;
  int failures_ = -1;
  Channel channel_;
};

// Runs body in one namespace process and waits for it.
void RunInNamespace(std::function<void()> body);

// Runs a program (looked up in PATH) without a shell; the output of a
// failed run becomes the error.
Result<std::string> Exec(const std::vector<std::string>& argv);

// One ICMP echo to dst, answered within timeoutMs.
bool PingOnce(const std::string& dst, int timeoutMs);
// Up to tries echoes, a second apart; true at the first answer. The first
// may wait for a handshake, which WireGuard retries only every 5 seconds
// when the other side's engine was not listening yet.
bool Ping(const std::string& dst, int tries = 25);

// The pid of the process serving a WireGuard UAPI socket.
pid_t UAPIServerPid(const std::string& iface);

// Drops CAP_NET_ADMIN from the calling process's effective set.
void DropNetAdmin();

}  // namespace quenby::testing
