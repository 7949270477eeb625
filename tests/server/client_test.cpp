// The device side of the control plane (join, re-sync, invite) against a
// real quenby-control on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "control/api.h"
#include "control/join.h"
#include "control/up.h"
#include "harness.h"
#include "support/files.h"

namespace quenby {
namespace {

using server::testing::ServerHarness;
using TempDir = quenby::testing::TempDir;

std::vector<std::string> FixedEndpoints(int port) { return {Format("192.0.2.1:%d", port)}; }

Result<std::vector<std::string>> NoDNS(const std::string&) { return std::vector<std::string>{}; }

TEST(ClientAgainstServer, JoinResyncInviteAndFreshKeyRetry) {
  ServerHarness h;
  ASSERT_TRUE(h.Start());
  TempDir aliceDir, bobDir;

  JoinOptions alice;
  alice.StateDir = aliceDir.path();
  alice.Name = "laptop";
  alice.Username = "alice";
  alice.Password = "pw-alice";
  alice.CreateAccount = true;
  alice.ControlURL = h.URL();
  alice.ProvideExit = true;
  alice.Advertise = {"10.8.0.0/24"};
  alice.Discover = FixedEndpoints;
  auto joined = Join(alice);
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_FALSE(joined->ReusedKey);
  EXPECT_EQ(joined->State.VirtualIP, "100.64.0.1");
  EXPECT_EQ(joined->State.NetworkRole, "owner");
  EXPECT_TRUE(joined->State.NetworkPersonal);
  EXPECT_FALSE(joined->State.Token.empty());

  // The re-sync runs on the token and sees the device's own offers.
  auto up = Up(aliceDir.path(), /*dryRun=*/true, FixedEndpoints, nullptr, NoDNS);
  ASSERT_TRUE(up) << up.Err->text();
  EXPECT_EQ(up.Result->Config.Address, "100.64.0.1/32");
  ASSERT_EQ(up.Result->Peers.size(), 1u);
  EXPECT_TRUE(up.Result->Peers[0].ExitNode);
  EXPECT_EQ(up.Result->Peers[0].Routes, std::vector<std::string>{"10.8.0.0/24"});

  // Signing in again keeps the identity.
  alice.CreateAccount = false;
  auto again = Join(alice);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->ReusedKey);
  EXPECT_EQ(again->State.DeviceID, joined->State.DeviceID);

  // Bob joins Alice's network with her invite code.
  auto code = NewAPI(h.URL()).CreateInvite(again->State.Token);
  ASSERT_TRUE(code) << code.error().text();
  JoinOptions bob;
  bob.StateDir = bobDir.path();
  bob.Name = "desktop";
  bob.Username = "bob";
  bob.Password = "pw-bob";
  bob.CreateAccount = true;
  bob.ControlURL = h.URL();
  bob.InviteCode = " " + code->InviteCode + " ";
  bob.UseExit = joined->State.DeviceID;
  bob.Discover = FixedEndpoints;
  auto bobJoined = Join(bob);
  ASSERT_TRUE(bobJoined) << bobJoined.error().text();
  EXPECT_EQ(bobJoined->State.NetworkID, joined->State.NetworkID);
  EXPECT_EQ(bobJoined->State.NetworkRole, "member");
  auto bobUp = Up(bobDir.path(), true, FixedEndpoints, nullptr, NoDNS);
  ASSERT_TRUE(bobUp) << bobUp.Err->text();
  ASSERT_EQ(bobUp.Result->Peers.size(), 2u);
  EXPECT_EQ(bobUp.Result->Config.ExitPeer, joined->State.DeviceID);

  // The server loses its database: the stored identity is refused as already
  // registered and the join starts over once with a fresh key pair.
  h.Stop();
  std::filesystem::remove(h.db());
  ASSERT_TRUE(h.Start());
  alice.CreateAccount = true;
  alice.ControlURL = h.URL();
  auto fresh = Join(alice);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_FALSE(fresh->ReusedKey);
  EXPECT_NE(fresh->State.PublicKey, joined->State.PublicKey);
  EXPECT_NE(fresh->State.DeviceID, joined->State.DeviceID);

  // A wrong password comes back with the server's text.
  alice.Password = "wrong";
  auto refused = Join(alice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "register failed: invalid credentials");
}

}  // namespace
}  // namespace quenby
