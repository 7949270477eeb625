/*
 * Checks how InterfaceConfig picks its interface name, renders a wg-quick style text, and how
 * WriteQuickConfig stores that text on disk. Rendering is compared byte for byte, so field order,
 * spacing and the blank line after each section are all part of the contract. File tests get a
 * fresh temporary directory each and check both content and permission bits.
 */
#include "tunnel/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/fs.h"
#include "support/files.h"
#include "peers.h"

namespace quenby {
namespace {

using testing::MakePeer;

TEST(InterfaceConfig, NameDefaultsToTarvik0) {
  InterfaceConfig cfg;
  // With Name empty, ifaceName() falls back to the default; any Name that is set wins.
  EXPECT_EQ(cfg.ifaceName(), "tarvik0");
  cfg.Name = "wg7";
  EXPECT_EQ(cfg.ifaceName(), "wg7");
}

TEST(InterfaceConfig, RenderWithoutPeersIsTheInterfaceSectionOnly) {
  struct Case {
    int port;
    std::string dns;
    std::string want;
  } cases[] = {
      {0, "", "[Interface]\nPrivateKey = K=\nAddress = 100.64.0.7/32\n\n"},
      {-5, "", "[Interface]\nPrivateKey = K=\nAddress = 100.64.0.7/32\n\n"},
      {41641, "", "[Interface]\nPrivateKey = K=\nAddress = 100.64.0.7/32\nListenPort = 41641\n\n"},
      {1, "1.1.1.1",
       "[Interface]\nPrivateKey = K=\nAddress = 100.64.0.7/32\nListenPort = 1\nDNS = 1.1.1.1\n\n"},
  };
  for (const auto& c : cases) {
    InterfaceConfig cfg{.PrivateKey = "K=", .Address = "100.64.0.7/32", .DNS = c.dns,
                        .ListenPort = c.port};
    // A ListenPort of zero or below is left out rather than written, DNS appears only when
    // non-empty, and each section ends with an empty line.
    EXPECT_EQ(cfg.Render(), c.want) << c.port;
  }
}

TEST(InterfaceConfig, RenderPeersAsStoredWithFirstEndpointOnly) {
  InterfaceConfig cfg;
  cfg.PrivateKey = "priv";
  cfg.Address = "100.64.0.2/32";
  cfg.ListenPort = 51820;
  cfg.ExitPeer = "d-exit";
  cfg.PeerCIDRs["d-exit"] = {"192.168.5.0/24"};
  cfg.ExtraRoutes = {"192.168.5.0/24", "0.0.0.0/1", "128.0.0.0/1"};
  cfg.Peers = {
      MakePeer("d-exit", "nas", "pkA", "100.64.0.3",
               {"203.0.113.5:51820", "[2001:db8::1]:51820", "10.0.0.3:51820"}),
      MakePeer("d-2", "laptop", " spaced ", "100.64.0.4", {"", "198.51.100.1:1"}),
      MakePeer("", "", "", ""),
  };
  // Only the first endpoint is used, so an empty first endpoint gives no Endpoint line even when a
  // later one is valid. The key is copied verbatim with its spaces, and empty fields still render,
  // with AllowedIPs becoming "/32". ExitPeer, PeerCIDRs and ExtraRoutes leave no trace in this
  // output.
  EXPECT_EQ(cfg.Render(),
            "[Interface]\n"
            "PrivateKey = priv\n"
            "Address = 100.64.0.2/32\n"
            "ListenPort = 51820\n"
            "\n"
            "[Peer]\n"
            "# nas (d-exit)\n"
            "PublicKey = pkA\n"
            "AllowedIPs = 100.64.0.3/32\n"
            "Endpoint = 203.0.113.5:51820\n"
            "PersistentKeepalive = 25\n"
            "\n"
            "[Peer]\n"
            "# laptop (d-2)\n"
            "PublicKey =  spaced \n"
            "AllowedIPs = 100.64.0.4/32\n"
            "PersistentKeepalive = 25\n"
            "\n"
            "[Peer]\n"
            "#  ()\n"
            "PublicKey = \n"
            "AllowedIPs = /32\n"
            "PersistentKeepalive = 25\n"
            "\n");
}

using QuickConfigFile = testing::TempDirTest;

// Returns the permission bits including setuid, setgid and sticky; a failed stat is reported and
// yields zero bits.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(QuickConfigFile, CreatesDirectoryAndSecretFile) {
  ::umask(022);
  InterfaceConfig cfg{.PrivateKey = "secret", .Address = "100.64.0.9/32"};
  std::string path = dir_ + "/a/b/tarvik0.conf";
  ASSERT_TRUE(WriteQuickConfig(path, cfg));
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadFile(path).value(), cfg.Render());
}

TEST_F(QuickConfigFile, RewriteReplacesContentAndKeepsMode) {
  std::string path = dir_ + "/tarvik0.conf";
  // Old content that is longer than the new text, at mode 0640, checks that the rewrite leaves no
  // stale tail and keeps the existing mode instead of forcing 0600.
  ASSERT_TRUE(WriteFileAtomic(path, "old content that is longer than the new one\n", 0640));
  InterfaceConfig cfg{.PrivateKey = "k", .Address = "100.64.0.1/32"};
  ASSERT_TRUE(WriteQuickConfig(path, cfg));
  EXPECT_EQ(ReadFile(path).value(), cfg.Render());
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST_F(QuickConfigFile, DirectoryFailureIsReturnedAndNothingWritten) {
  std::string blocker = dir_ + "/file";
  ASSERT_TRUE(WriteFileAtomic(blocker, "x", 0600));
  // A regular file in the parent path makes directory creation fail with ENOTDIR. The returned
  // error must keep that errno, and the blocking file stays untouched.
  auto r = WriteQuickConfig(blocker + "/sub/tarvik0.conf", InterfaceConfig{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasErrno(ENOTDIR)) << r.error().text();
  EXPECT_EQ(ReadFile(blocker).value(), "x");
}

}  // namespace
}  // namespace quenby
