// The Linux edition: the runtime wired to the real control client, the
// userspace tunnel, the mesh DNS responder and the default control server.
// This is the one place where those parts meet the runtime.
#pragma once

#include <memory>
#include <string>

namespace quenby {

class fnosRuntime;

inline constexpr char kLinuxDefaultName[] = "Linux";
inline constexpr char kLinuxIdleText[] =
    "还没有登录。填写网站的用户名和密码。不填邀请码就进入自己的网络。";
inline constexpr char kLinuxByeText[] = "已退出。这台电脑不再保持在线。";
inline constexpr char kLinuxVersion[] = "0.7.0";

// The runtime record of `quenby serve` over the state directory dir. Every
// join goes to controlURL, and so does every invite.
std::unique_ptr<fnosRuntime> NewLinuxRuntime(const std::string& dir,
                                             const std::string& controlURL);

// Builds the Linux runtime and serves the panel with the embedded page on
// address until SIGINT or SIGTERM; returns the exit code (0 after a stop, 1
// when the address cannot be bound or serving fails).
int ServeLinuxPanel(const std::string& dir, const std::string& address,
                    const std::string& controlURL);

}  // namespace quenby
