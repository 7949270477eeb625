// Runs the built binary: exit codes, which stream, exact texts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "base/fs.h"
#include "support/files.h"

namespace quenby {
namespace {

// code stays -1 when the process did not exit normally, so such a run never matches an expected
// exit code.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs quenby with args under env (a prefix of NAME=value words).
Outcome RunQuenby(const std::string& args, const std::string& env = "") {
  testing::TempDir dir("cli");
  const std::string& d = dir.path();
  // "env -u" drops any control URL inherited from the test runner, so usage shows the default
  // unless the caller's env words set one; stdout and stderr go to separate files so each stream
  // is compared exactly.
  std::string cmd = "env -u TARVIK_CONTROL_URL " + env + " " QUENBY_BINARY_DIR "/src/cli/quenby " +
                    args + " >" + d + "/out 2>" + d + "/err";
  int status = std::system(cmd.c_str());
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A missing output file reads as empty rather than failing the run.
  r.out = ReadFile(d + "/out").value_or("");
  r.err = ReadFile(d + "/err").value_or("");
  return r;
}

const std::string kUsage =
    "quenby 0.7.0 — Doravel Linux 客户端\n"
    "\n"
    "用法:\n"
    "  quenby serve                         前台运行（systemd 使用这条）\n"
    "  quenby status                        查看本机地址、隧道和对端\n"
    "  quenby login --username 用户名 --password 密码 [--name 设备名] [--invite 邀请码]\n"
    "  quenby logout                        退出登录并拆掉隧道\n"
    "  quenby invite                        生成加入我的网络的邀请码\n"
    "\n"
    "管理页只监听 http://127.0.0.1:18720 。注册请打开 http://127.0.0.1:8080/register/\n"
    "控制面是 http://127.0.0.1:8080 。创建虚拟网卡需要 root 或 CAP_NET_ADMIN。\n";

// No arguments exits 2 while the help words exit 0, yet all print usage to stderr; version goes to
// stdout. "Serve" and "stat" show command matching is exact, with case and without prefixes.
TEST(Dispatch, UsageVersionAndUnknown) {
  struct Case {
    std::string args;
    int code;
    std::string out, err;
  } cases[] = {
      {"", 2, "", kUsage},
      {"help", 0, "", kUsage},
      {"-h", 0, "", kUsage},
      {"--help", 0, "", kUsage},
      {"--version", 0, "0.7.0\n", ""},
      {"version", 0, "0.7.0\n", ""},
      {"-v", 0, "0.7.0\n", ""},
      {"Serve", 2, "", "未知命令: Serve\n" + kUsage},
      {"stat", 2, "", "未知命令: stat\n" + kUsage},
  };
  for (const auto& c : cases) {
    Outcome r = RunQuenby(c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

TEST(Dispatch, UsageShowsConfiguredControlServer) {
  Outcome r = RunQuenby("help", "TARVIK_CONTROL_URL=https://mesh.example.org/");
  // The configured URL loses its trailing slash, so the register link has no double slash.
  EXPECT_NE(r.err.find("注册请打开 https://mesh.example.org/register/\n"), std::string::npos);
  EXPECT_NE(r.err.find("控制面是 https://mesh.example.org 。"), std::string::npos);
}

TEST(Dispatch, ClientCommandsWithoutServiceSayItIsNotRunning) {
  // Nothing listens on the panel port inside a fresh network namespace, and
  // where we cannot make one the port is simply expected to be free.
  std::string prefix = ::geteuid() == 0 ? "unshare -n " : "";
  // Extra words after status change nothing; login with credentials also fails only because the
  // local service is absent.
  for (std::string cmd : {"status", "status extra words", "logout", "invite",
                          "login --username u --password p"}) {
    std::string full = QUENBY_BINARY_DIR "/src/cli/quenby " + cmd;
    testing::TempDir dir("cli");
    const std::string& d = dir.path();
    int status = std::system((prefix + full + " >" + d + "/out 2>" + d + "/err").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1) << cmd;
    // "?" makes a missing stdout file fail the check instead of passing as empty.
    EXPECT_EQ(ReadFile(d + "/out").value_or("?"), "") << cmd;
    EXPECT_EQ(ReadFile(d + "/err").value_or(""),
              "管理服务没有在运行。请执行：sudo systemctl start quenby\n")
        << cmd;
  }
}

TEST(Dispatch, LoginWithoutCredentialsExits2) {
  // An empty value after "=" and a trailing flag with no value both count as missing.
  for (std::string args : {"login", "login --username u", "login --password p",
                           "login --username= --password p", "login --password p --username"}) {
    Outcome r = RunQuenby(args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_EQ(r.err, "需要 --username 和 --password\n") << args;
  }
}

TEST(Dispatch, ServeFailsWhenStateDirCannotBeMade) {
  // mkdir under /proc fails, so serve must exit 1 and name the path in its error.
  Outcome r = RunQuenby("serve", "TARVIK_STATE_DIR=/proc/quenby-no");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("mkdir /proc/quenby-no"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quenby
