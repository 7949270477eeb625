/*
 * Dispatches the command line: LinuxMain looks the first argument up in a static table of
 * sub-commands and hands the remaining arguments to the matching handler; otherwise it answers the
 * help and version words or prints usage. The serve handler settles the state directory, creates
 * it and warns when not running as root. It then exports the directory through the environment and
 * blocks in ServeLinux.
 */
#include "cli/linux.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string_view>

#include "base/fs.h"
#include "base/strings.h"
#include "cli/client.h"
#include "cli/serve.h"
#include "cli/settings.h"
#include "control/api.h"

namespace quenby::cli {
namespace {

// Pads a usage command so its description starts in column 40.
std::string UsageLine(std::string_view command, std::string_view description) {
  std::string line(command);
  // Example: "  quenby serve" has 14 characters, so 25 spaces follow and the description starts at
  // index 39. A command of 39 characters or more gets no padding at all.
  if (line.size() < 39) line.append(39 - line.size(), ' ');
  line += description;
  return line;
}

using Command = int (*)(const std::vector<std::string>& rest);

const std::map<std::string_view, Command>& Commands() {
  // Built once on first call. Capture-less lambdas convert to the plain function pointer type
  // Command.
  static const std::map<std::string_view, Command> table = {
      {"serve", [](const std::vector<std::string>&) { return cmdLinuxServe(); }},
      {"status", [](const std::vector<std::string>&) { return linuxStatus(); }},
      {"login", [](const std::vector<std::string>& rest) { return linuxLogin(rest); }},
      {"logout", [](const std::vector<std::string>&) { return linuxLogout(); }},
      {"invite", [](const std::vector<std::string>&) { return linuxInvite(); }},
  };
  return table;
}

}  // namespace

void printLinuxHelp(std::ostream& err) {
  err << "quenby " << kVersion << " — Doravel Linux 客户端\n"
      << "\n"
      << "用法:\n"
      << UsageLine("  quenby serve", "前台运行（systemd 使用这条）") << "\n"
      << UsageLine("  quenby status", "查看本机地址、隧道和对端") << "\n"
      << "  quenby login --username 用户名 --password 密码 [--name 设备名] [--invite 邀请码]\n"
      << UsageLine("  quenby logout", "退出登录并拆掉隧道") << "\n"
      << UsageLine("  quenby invite", "生成加入我的网络的邀请码") << "\n"
      << "\n"
      << "管理页只监听 http://127.0.0.1:18720 。注册请打开 " << RegistrationURL() << "\n"
      << "控制面是 " << quenby::DefaultControlURL() << " 。创建虚拟网卡需要 root 或 CAP_NET_ADMIN。\n";
  err.flush();
}

int LinuxMain(const std::vector<std::string>& args) {
  if (args.empty()) {
    printLinuxHelp(std::cerr);
    return 2;
  }
  const std::string& first = args[0];
  // Table entries are checked before the help and version words below. The handler receives the
  // arguments after the command word, so login gets only its options.
  if (auto it = Commands().find(first); it != Commands().end()) {
    return it->second(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (first == "-h" || first == "help" || first == "--help") {
    printLinuxHelp(std::cerr);
    return 0;
  }
  if (first == "-v" || first == "version" || first == "--version") {
    std::cout << kVersion << "\n" << std::flush;
    return 0;
  }
  std::cerr << "未知命令: " << first << "\n";
  printLinuxHelp(std::cerr);
  return 2;
}

int cmdLinuxServe() {
  const char* env = std::getenv("TARVIK_STATE_DIR");
  // An unset or empty TARVIK_STATE_DIR falls back to the built-in directory.
  std::string dir = FirstNonEmpty({env ? env : "", kDefaultStateDir});
  if (auto r = MakeDirs(dir, 0700); !r) {
    std::cerr << r.error().text() << "\n";
    return 1;
  }
  // This is only a warning; the function still goes on to serve.
  if (::geteuid() != 0) {
    std::cerr << "没有权限创建虚拟网卡。请用 root 运行，或为程序授予 CAP_NET_ADMIN。"
                 "例如：sudo systemctl restart quenby\n";
  }
  RemoveAtomicLeftovers(dir);
  // Everything later in this process that defaults the state directory must
  // land in the same place.
  ::setenv("TARVIK_STATE_DIR", dir.c_str(), 1);
  return ServeLinux(dir, kPanelAddress);
}

}  // namespace quenby::cli
