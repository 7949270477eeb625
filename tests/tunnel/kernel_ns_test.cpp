// The kernel WireGuard path against the real kernel. Without the wireguard
// module (the usual case on build machines) only the failure paths run;
// with it, the success path does.
#include <sodium.h>

#include "base/fs.h"
#include "nstest.h"
#include "tunnel/kernel.h"

namespace quenby {
namespace {

using testing::Exec;
using testing::RunInNamespace;

constexpr const char* kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr const char* kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
constexpr const char* kKey31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
constexpr const char* kHints =
    "\n提示: 需要 root 或 CAP_NET_ADMIN，并加载内核模块: sudo modprobe wireguard\n"
    "也可使用: tarvik up --dry-run 只生成 wg-quick 配置";

// Asks the kernel's generic netlink controller; changes nothing.
bool KernelHasWireGuard() { return static_cast<bool>(tunnel::OpenWGClient()); }

bool LinkExists(const std::string& name) {
  return static_cast<bool>(ReadFile("/sys/class/net/" + name + "/ifindex"));
}

InterfaceConfig Config() {
  InterfaceConfig cfg;
  cfg.PrivateKey = kKey1;
  cfg.Address = "100.64.0.1/32";
  Peer p;
  p.Name = "nas";
  p.PublicKey = kKey2;
  p.VirtualIP = "100.64.0.2";
  p.Endpoints = {"127.0.0.1:51821"};
  cfg.Peers = {p};
  return cfg;
}

TEST(KernelPath, FailuresWithoutTheModule) {
  QUENBY_REQUIRE_ROOT();
  if (KernelHasWireGuard()) GTEST_SKIP() << "this kernel has WireGuard";
  RunInNamespace([] {
    InterfaceConfig bad = Config();
    bad.PrivateKey = kKey31;
    auto r = Apply(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "private key: key must be 32 bytes, got 31");
    bad.PrivateKey = std::string(" ") + kKey1;  // the kernel path takes keys as they are
    EXPECT_EQ(Apply(bad).error().text(), "private key: illegal base64 data at input byte 0");
    EXPECT_FALSE(LinkExists("tarvik0"));

    // No such link kind: the interface cannot be made.
    r = Apply(Config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("create interface tarvik0: ", 0), 0u) << r.error().text();
    EXPECT_FALSE(LinkExists("tarvik0"));

    // A link of another kind with the name passes; the configuration client
    // then finds no WireGuard in the kernel.
    ASSERT_TRUE(Exec({"ip", "link", "add", "tarvik0", "type", "veth", "peer", "name", "tarvik0p"}));
    r = Apply(Config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("wgnl open failed (need wireguard kernel module?): ", 0), 0u)
        << r.error().text();
    EXPECT_EQ(r.error().text().find('\n'), std::string::npos);

    EXPECT_TRUE(Teardown("nothere0"));
    EXPECT_TRUE(Teardown(""));
    EXPECT_FALSE(LinkExists("tarvik0"));
    EXPECT_TRUE(Teardown("tarvik0"));
  });
}

TEST(KernelPath, PermissionFailuresCarryTheHints) {
  QUENBY_REQUIRE_ROOT();
  RunInNamespace([] {
    ASSERT_TRUE(Exec({"ip", "link", "add", "tarvik0", "type", "veth", "peer", "name", "tarvik0p"}));
    testing::DropNetAdmin();
    auto r = Teardown("tarvik0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("delete link tarvik0: Operation not permitted") + kHints);
    EXPECT_TRUE(r.error().HasErrno(EPERM));
    EXPECT_TRUE(LinkExists("tarvik0"));
    // Creating the interface is reported without the hints.
    r = Apply([] {
      InterfaceConfig c = Config();
      c.Name = "tarvik9";
      return c;
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "create interface tarvik9: add link tarvik9: Operation not permitted");
  });
}

TEST(KernelPath, AppliesTwiceToOneLink) {
  QUENBY_REQUIRE_ROOT();
  if (!KernelHasWireGuard()) GTEST_SKIP() << "this kernel has no WireGuard module";
  RunInNamespace([] {
    for (int i = 0; i < 2; ++i) {
      auto r = Apply(Config());
      ASSERT_TRUE(r) << r.error().text();
    }
    EXPECT_EQ(Exec({"wg", "show", "tarvik0", "peers"}).value_or(""), std::string(kKey2) + "\n");
    auto addr = Exec({"ip", "-4", "-o", "addr", "show", "dev", "tarvik0"}).value_or("");
    EXPECT_NE(addr.find("inet 100.64.0.1/32"), std::string::npos) << addr;
    // A link of another kind under the name fails at the configure step.
    ASSERT_TRUE(Exec({"ip", "link", "add", "tarvik1", "type", "veth", "peer", "name", "tarvik1p"}));
    InterfaceConfig other = Config();
    other.Name = "tarvik1";
    auto r = Apply(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("configure tarvik1: ", 0), 0u) << r.error().text();
    EXPECT_TRUE(Teardown(""));
    EXPECT_FALSE(LinkExists("tarvik0"));
  });
}

}  // namespace
}  // namespace quenby
