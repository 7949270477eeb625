// The client against the project's own control server, run in this process
// on a loopback port.
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "control/api.h"
#include "control/join.h"
#include "control/up.h"
#include "server/control.h"
#include "server/http_server.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace quenby {
namespace {

using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;

// Runs the project's control server in this process: a control database in a temporary directory
// and an HTTP server on loopback, with every log line captured.
class RealServer {
 public:
  RealServer() {
    auto control = server::Control::Open(dir_ / "control.db", {});
    EXPECT_TRUE(control) << control.error().text();
    control_ = std::move(*control);
    server::ServeOptions so;
    // Port 0 lets the system pick a free port, which URL() then reports.
    so.listen = {"127.0.0.1", 0};
    // The log callback can run on server threads, so appends are serialized with mu_.
    so.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    auto http = server::HttpServer::Start(*control_, std::move(so));
    EXPECT_TRUE(http) << http.error().text();
    http_ = std::move(*http);
  }
  // The HTTP server was started with a reference to *control_, so it is ended before the control
  // object is released.
  ~RealServer() {
    Stop();
    control_.reset();
  }
  // Ends serving. The request log is written after each reply has gone out,
  // so only a stopped server's log is complete.
  void Stop() { http_.reset(); }
  server::Control& control() { return *control_; }
  std::string URL() const { return http_->URL(); }
  // Counts log lines naming the register path. The count is only complete after Stop().
  int Registrations() {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [](const std::string& l) {
      return l.find("/api/v1/devices/register") != std::string::npos;
    }));
  }

 private:
  TempDir dir_;
  std::unique_ptr<server::Control> control_;
  std::unique_ptr<server::HttpServer> http_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

class RealServerTest : public ::testing::Test {
 protected:
  // Unsets TARVIK_LISTEN_PORT so the default port 51820 applies, as the expected endpoints assume.
  RealServerTest() : noPortEnv_("TARVIK_LISTEN_PORT", std::nullopt) {}

  JoinOptions Options(const std::string& url) {
    JoinOptions o;
    o.StateDir = state_.path();
    o.Name = "laptop";
    o.Username = "alice";
    o.Password = "correct horse";
    o.ControlURL = url;
    o.Discover = [](int port) {
      return std::vector<std::string>{"192.168.1.10:" + std::to_string(port)};
    };
    return o;
  }
  UpOutcome DryUp() {
    return Up(
        state_.path(), true, [](int port) { return std::vector<std::string>{"10.0.0.5:" + std::to_string(port)}; },
        {}, [](const std::string&) -> Result<std::vector<std::string>> {
          return std::vector<std::string>{};
        });
  }

  TempDir state_;
  ScopedEnv noPortEnv_;
};

TEST_F(RealServerTest, JoinResyncAndInvite) {
  RealServer srv;
  ASSERT_TRUE(srv.control().CreateAccount("alice", "correct horse"));

  auto joined = Join(Options(srv.URL()));
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_FALSE(joined->ReusedKey);
  EXPECT_FALSE(joined->State.Token.empty());
  EXPECT_FALSE(joined->State.VirtualIP.empty());
  EXPECT_EQ(joined->State.Username, "alice");

  auto up = DryUp();
  ASSERT_TRUE(up) << up.Err->text();
  const UpResult& r = *up.Result;
  EXPECT_EQ(r.State.VirtualIP, joined->State.VirtualIP);
  EXPECT_EQ(r.State.Endpoints, std::vector<std::string>{"10.0.0.5:51820"});
  // The config file and the state file on disk must match exactly what Up rendered and encoded.
  EXPECT_EQ(Slurp(r.ConfPath), r.Config.Render());
  EXPECT_EQ(Slurp(StatePath(state_.path())), EncodeState(r.State));
  ASSERT_FALSE(r.Peers.empty());
  // The device's own entry in the peer list carries the endpoints it just reported.
  auto self = std::find_if(r.Peers.begin(), r.Peers.end(),
                           [&](const Peer& p) { return p.ID == r.State.DeviceID; });
  ASSERT_NE(self, r.Peers.end());
  EXPECT_EQ(self->Endpoints, std::vector<std::string>{"10.0.0.5:51820"});

  // The next sync keeps the identity.
  auto again = Join(Options(srv.URL()));
  ASSERT_TRUE(again) << again.error().text();
  // A second Join against the same server keeps the stored key and the device ID.
  EXPECT_TRUE(again->ReusedKey);
  EXPECT_EQ(again->State.DeviceID, joined->State.DeviceID);

  auto inv = NewAPI(srv.URL()).CreateInvite(again->State.Token);
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_FALSE(inv->InviteCode.empty());

  JoinOptions wrong = Options(srv.URL());
  wrong.Password = "wrong";
  auto refused = Join(wrong);
  ASSERT_FALSE(refused);
  // A bad password fails with the server's reason after a fixed prefix.
  EXPECT_EQ(refused.error().text(), "register failed: invalid credentials");
}

TEST_F(RealServerTest, AServerThatForgotTheDeviceGetsExactlyOneMoreRegistration) {
  {
    // The first server and its database are gone at the end of the block, but the state directory
    // persists.
    RealServer first;
    ASSERT_TRUE(first.control().CreateAccount("alice", "correct horse"));
    ASSERT_TRUE(Join(Options(first.URL())));
  }
  auto stored = LoadState(state_.path());
  ASSERT_TRUE(stored);

  RealServer second;  // a fresh database: the stored device id means nothing here
  ASSERT_TRUE(second.control().CreateAccount("alice", "correct horse"));
  auto r = Join(Options(second.URL()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->ReusedKey);
  // The stale identity is replaced by a newly generated private key.
  EXPECT_NE(r->State.PrivateKey, stored->PrivateKey);
  auto up = DryUp();
  ASSERT_TRUE(up) << up.Err->text();
  // Stopping first makes the request log complete before it is counted.
  second.Stop();
  // The refused stale identity, exactly one more with a fresh key, and the
  // re-sync of the tunnel plan.
  EXPECT_EQ(second.Registrations(), 3);
}

}  // namespace
}  // namespace quenby
