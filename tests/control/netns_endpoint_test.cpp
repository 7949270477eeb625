// Local endpoint discovery on real interfaces, in a network namespace of the
// test's own so the host's network is never touched.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/endpoint.h"
#include "control/join.h"
#include "control/up.h"
#include "fake_control.h"
#include "support/files.h"

namespace quenby {
namespace {

bool RunCommand(std::vector<std::string> argv) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs fn in a child inside fresh network and mount namespaces and returns
// what it wrote, or "ERROR: ..." when setting up failed.
std::string InNamespace(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "ERROR: pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? fn() : "ERROR: unshare";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(LocalEndpoints, OnlyGlobalIPv4OfUpNonLoopbackInterfaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string got = InNamespace([] {
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "qa", "type", "veth", "peer", "name", "qb"},
        {"ip", "addr", "add", "192.168.1.10/24", "dev", "qa"},
        {"ip", "addr", "add", "169.254.7.7/16", "dev", "qa"},
        {"ip", "addr", "add", "100.64.0.5/10", "dev", "qa"},
        {"ip", "addr", "add", "224.0.0.9/32", "dev", "qa"},
        {"ip", "-6", "addr", "add", "2001:db8::5/64", "dev", "qa", "nodad"},
        {"ip", "link", "set", "qa", "up"},
        {"ip", "addr", "add", "10.9.9.9/24", "dev", "qb"},  // qb stays down
    };
    for (const auto& cmd : setup) {
      if (!RunCommand(cmd)) return std::string("ERROR: ") + cmd[3];
    }
    std::string out;
    for (const auto& e : DiscoverLocalEndpoints(0)) out += e + "\n";
    out += "--\n";
    for (const auto& e : DiscoverLocalEndpoints(41641)) out += e + "\n";
    return out;
  });
  EXPECT_EQ(got,
            "192.168.1.10:51820\n100.64.0.5:51820\n--\n"
            "192.168.1.10:41641\n100.64.0.5:41641\n");
}

TEST(LocalEndpoints, NothingButLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string got = InNamespace([] {
    if (!RunCommand({"ip", "link", "set", "lo", "up"})) return std::string("ERROR: lo");
    return std::to_string(DiscoverLocalEndpoints(51820).size());
  });
  EXPECT_EQ(got, "0");
}

// Without an apply function the tunnel plan falls back to the kernel
// WireGuard path. It runs here against the namespace's own kernel: it either
// builds the interface there or fails, and in both cases the result comes
// back beside the outcome.
TEST(DefaultApplier, IsTheKernelPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string got = InNamespace([] {
    if (!RunCommand({"ip", "link", "set", "lo", "up"})) return std::string("ERROR: lo");
    testing::TempDir dir;
    testing::FakeControl server;
    server.AddAccount("alice", "pw");
    JoinOptions o;
    o.StateDir = dir.path();
    o.Name = "ns";
    o.Username = "alice";
    o.Password = "pw";
    o.ControlURL = server.URL();
    o.Discover = [](int) { return std::vector<std::string>{}; };
    auto j = Join(o);
    if (!j) return "ERROR: join: " + j.error().text();
    auto up = Up(dir.path(), false, o.Discover, {},
                 [](const std::string&) -> Result<std::vector<std::string>> {
                   return std::vector<std::string>{};
                 });
    if (!up.Result) return "ERROR: no result: " + (up.Err ? up.Err->text() : "");
    bool applied = up.Result->Applied;
    bool failed = up.Err.has_value();
    return std::string(applied != failed ? "consistent" : "inconsistent") +
           (failed ? " (" + up.Err->text() + ")" : " (applied)");
  });
  EXPECT_TRUE(got.starts_with("consistent")) << got;
}

}  // namespace
}  // namespace quenby
