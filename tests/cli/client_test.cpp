// The panel client against a stub panel on a loopback port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "cli/client.h"

namespace quenby::cli {
namespace {

// Both "--flag value" and "--flag=value" work, and the first occurrence wins. The next argument is
// taken even when it looks like a flag, while a flag with no value, a missing flag or a longer
// name sharing the prefix gives "".
TEST(FlagValue, Table) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string name, want;
  } cases[] = {
      {{"--username", "amy"}, "--username", "amy"},
      {{"--username=amy"}, "--username", "amy"},
      {{"--username=amy", "--username", "bob"}, "--username", "amy"},
      {{"--username", "bob", "--username=amy"}, "--username", "bob"},
      {{"--username"}, "--username", ""},
      {{"--password", "--name", "x"}, "--password", "--name"},
      {{"--invite="}, "--invite", ""},
      {{"--usernamex=1"}, "--username", ""},
      {{}, "--name", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(flagValue(c.args, c.name), c.want);
}

TEST(HTTPError, Table) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"error":" spaced "})", " spaced "},
      {R"({"error":"  "})", R"({"error":"  "})"},
      {"请先登录\n", "请先登录"},
      {"", "请求失败"},
      {"  \n", "请求失败"},
  };
  // A non-blank JSON "error" is returned unchanged, spaces included. A blank one falls back to the
  // whole body, plain text is trimmed, and an empty or blank body gives the fixed fallback
  // message.
  for (const auto& c : cases) EXPECT_EQ(linuxHTTPError(c.body).text(), c.want) << c.body;
}

// A fake clock that moves only when the client sleeps.
class StepClock : public Clock {
 public:
  // Now is fixed, and Monotonic advances only through the sleep hook installed in SetUp.
  std::chrono::system_clock::time_point Now() const override { return {}; }
  std::chrono::steady_clock::time_point Monotonic() const override { return now; }
  std::chrono::steady_clock::time_point now{};
};

// Fixture with an httplib server on an ephemeral loopback port that serves status, login, logout
// and invite. The replies can be set by the test, and the client environment points at this
// server, the fake clock and two string streams.
class StubPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handlers run on the server thread, so shared reply fields are read under mu_, and the poll
    // count is atomic.
    server_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      ++statusPolls_;
      std::lock_guard lock(mu_);
      // The status is overridden only for non-200 codes; otherwise httplib's default applies.
      if (statusCode_ != 200) res.status = statusCode_;
      res.set_content(statusBody_, "application/json; charset=utf-8");
    });
    server_.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      loginBody_ = req.body;
      res.set_content("{\"ok\":true}\n", "application/json; charset=utf-8");
    });
    server_.Post("/api/logout", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true}\n", "application/json; charset=utf-8");
    });
    server_.Post("/api/invite", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = inviteStatus_;
      res.set_content(inviteBody_, inviteStatus_ == 200 ? "application/json" : "text/plain");
    });
    // Binding before the listen thread starts makes port_ known in time to build baseURL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });

    env_.baseURL = "http://127.0.0.1:" + std::to_string(port_);
    env_.clock = &clock_;
    // Sleeping advances the fake clock instead of waiting, so the client's timeout loops finish
    // instantly while their poll counts stay exact.
    env_.sleep = [this](std::chrono::milliseconds d) { clock_.now += d; };
    env_.out = &out_;
    env_.err = &err_;
  }
  void TearDown() override {
    // stop must come before join, or the blocking listen would never return.
    server_.stop();
    thread_.join();
  }
  void SetStatus(std::string body, int code = 200) {
    std::lock_guard lock(mu_);
    statusBody_ = std::move(body);
    statusCode_ = code;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string statusBody_ = "{}";
  int statusCode_ = 200;
  std::string loginBody_;
  int inviteStatus_ = 200;
  std::string inviteBody_;
  std::atomic<int> statusPolls_{0};
  StepClock clock_;
  ClientEnv env_;
  std::ostringstream out_, err_;
};

TEST_F(StubPanel, StatusLinesInOrder) {
  SetStatus(R"({"logged_in":true,"username":"amy","virtual_ip":"100.64.0.2","tunnel":true,
    "network_name":"家","network_role":"Owner","device_name":"nas","message":"连接失败：x",
    "invite_code":"K1","peers":[{"name":"a","virtual_ip":"100.64.0.3","status":"在线"},
    {"name":"b","virtual_ip":"100.64.0.4","status":"离线"},
    {"name":"c","virtual_ip":"100.64.0.5","status":"已加入"}]})");
  // The role "Owner" prints as the member word, while the lowercase "owner" in the next test
  // prints as the owner word, so the role match is case-sensitive.
  EXPECT_EQ(linuxStatus(env_), 0);
  EXPECT_EQ(out_.str(),
            "已登录 amy\n地址 100.64.0.2\n隧道 已连接\n网络 家（成员）\n本机 nas\n连接失败：x\n"
            "邀请码 K1\n对端 a  100.64.0.3  在线\n对端 b  100.64.0.4  离线\n"
            "对端 c  100.64.0.5  已加入\n");
}

TEST_F(StubPanel, StatusNotLoggedIn) {
  SetStatus(R"({"logged_in":false,"device_name":"nas","network_name":"n","network_role":"owner",
    "message":"还没有登录。"})");
  EXPECT_EQ(linuxStatus(env_), 0);
  // While logged out, only the status, network and message lines appear; the device name is not
  // printed.
  EXPECT_EQ(out_.str(), "未登录\n网络 n（所有者）\n还没有登录。\n");
}

TEST_F(StubPanel, StatusErrors) {
  SetStatus("出错了\n", 500);
  EXPECT_EQ(linuxStatus(env_), 1);
  EXPECT_EQ(err_.str(), "出错了\n");
  err_.str("");
  SetStatus(R"({"logged_in":"yes"})");
  EXPECT_EQ(linuxStatus(env_), 1);
  // The decode error names the client's status type, fnosStatus, and is printed on its own line to
  // err.
  EXPECT_EQ(err_.str(),
            "json: cannot unmarshal string into field fnosStatus.logged_in of type bool\n");
  err_.str("");
  // Only the first MiB is read: a longer reply fails to decode.
  SetStatus(R"({"message":")" + std::string(2 << 20, 'x') + R"("})");
  EXPECT_EQ(linuxStatus(env_), 1);
  EXPECT_EQ(err_.str(), "unexpected end of JSON input\n");
}

TEST_F(StubPanel, LoginSendsOnlyTheAccountKeys) {
  SetStatus(R"({"logged_in":true,"username":"amy","virtual_ip":"100.64.0.2"})");
  // A blank name becomes "Linux" and an empty invite is left out, while " box " below is trimmed
  // and a real invite is sent as invite_code.
  EXPECT_EQ(linuxLogin({"--username=amy", "--password", "p w", "--name", "  ", "--invite="}, env_),
            0);
  EXPECT_EQ(loginBody_, R"({"username":"amy","password":"p w","name":"Linux"})");
  EXPECT_EQ(statusPolls_.load(), 2) << "one wait poll, then the status";

  EXPECT_EQ(linuxLogin({"--username", "amy", "--password", "p", "--name", " box ", "--invite",
                        "INV"},
                       env_),
            0);
  EXPECT_EQ(loginBody_,
            R"({"username":"amy","password":"p","name":"box","invite_code":"INV"})");
}

TEST_F(StubPanel, LoginStopsAtAFinalMessage) {
  // This message ends the wait at the first poll, with no sleep at all, so the clock never moves.
  SetStatus(R"({"message":"还没有登录。填写网站的用户名和密码。"})");
  EXPECT_EQ(linuxLogin({"--username", "u", "--password", "p"}, env_), 0);
  EXPECT_EQ(statusPolls_.load(), 2);
  EXPECT_EQ(clock_.now, std::chrono::steady_clock::time_point{});
}

TEST_F(StubPanel, LoginWaitsTwelveSecondsAtMost) {
  SetStatus(R"({"logged_in":true,"username":"u","message":"正在连接"})");
  EXPECT_EQ(linuxLogin({"--username", "u", "--password", "p"}, env_), 0);
  // Polls at 0, 0.4, ... 12.4 s (the first past the deadline), then the status.
  EXPECT_EQ(statusPolls_.load(), 33);
  EXPECT_EQ(out_.str(), "已登录 u\n隧道 未连接\n正在连接\n");
}

TEST_F(StubPanel, LogoutAndInvite) {
  EXPECT_EQ(linuxLogout(env_), 0);
  EXPECT_EQ(out_.str(), "已退出\n");
  out_.str("");

  inviteBody_ = R"({"invite_code":"ABC"})";
  EXPECT_EQ(linuxInvite(env_), 0);
  EXPECT_EQ(out_.str(), "ABC\n");

  inviteBody_ = R"({"invite_code":""})";
  // A 200 reply with an empty invite code still fails with exit code 1.
  EXPECT_EQ(linuxInvite(env_), 1);
  EXPECT_EQ(err_.str(), "没有拿到邀请码\n");
  err_.str("");

  inviteStatus_ = 400;
  inviteBody_ = "请先登录\n";
  // On a 400 plain-text reply, the trimmed body becomes the message printed to err.
  EXPECT_EQ(linuxInvite(env_), 1);
  EXPECT_EQ(err_.str(), "请先登录\n");
}

}  // namespace
}  // namespace quenby::cli
