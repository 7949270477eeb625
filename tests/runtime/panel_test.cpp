/*
 * Drives the HTTP panel end to end. PanelServer builds a runtime on FakeBackend, runs servePanel
 * on its own thread on a free loopback port, and waits for onListening before any request is sent;
 * Do sends one request on a fresh connection and returns its status, body and two headers. The
 * tests cover routing, method rules, body parsing and size limits, and how login, features,
 * invite, personal, auto-receive and logout change the stored account and the runtime. They also
 * cover the transfer routes and the Host/Origin/Sec-Fetch-Site guard. PanelRun and the PanelLife
 * and PanelSignal tests call servePanel directly to check a failed bind, signal-driven shutdown,
 * and that an in-flight request ends before the teardown.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <future>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"
#include "fakes.h"
#include "support/files.h"
#include "runtime/account.h"
#include "runtime/panel.h"
#include "runtime/runtime.h"

namespace quenby {
namespace {

using testing::FakeBackend;
using testing::FakeClock;
using testing::FakeTransfer;
using testing::Gate;
using testing::TempDir;

// Handed to servePanel as the page; every method on / must return it byte for byte.
constexpr char kPage[] = "<!doctype html><title>t</title>";
// Matches TestConfig's byeText, which logout puts into the status message.
constexpr char kBye[] = "已退出。这台电脑不再保持在线。";

// A status of -1 marks a transport failure, with the client's error text in body.
struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string nosniff;
};

// A panel served on a free loopback port for the life of the object, without
// the sync loop (tests run syncs themselves) and without catching signals.
class PanelServer {
 public:
  PanelServer(FakeBackend& backend, const Clock* clock, bool withTransfer = false)
      : backend_(backend) {
    // This must happen before TestConfig calls Hooks, because Hooks installs newTransfer only when
    // transfer is already set.
    if (withTransfer) backend.transfer = std::make_shared<FakeTransfer>();
    rt = std::make_unique<fnosRuntime>(testing::TestConfig(tmp.path(), backend, clock));
    std::promise<std::string> bound;
    PanelOptions opts;
    opts.catchSignals = false;
    // Without the loop, a sync happens only when a test calls rt->sync(), so syncPending stays
    // observable after a request.
    opts.runLoop = false;
    opts.stop = stop_.get_token();
    opts.out = &out_;
    opts.err = &err_;
    // bound lives on the constructor's stack; the f.get below keeps the constructor from returning
    // before onListening has fired.
    opts.onListening = [&bound](const std::string& addr) { bound.set_value(addr); };
    auto f = bound.get_future();
    // The thread uses rt and tmp; the destructor's Stop joins it before those members are
    // destroyed.
    thread_ = std::jthread([this, opts] {
      code_ = servePanel(tmp.path(), "127.0.0.1:0", *rt, kPage, opts);
    });
    address = f.get();
    port = std::stoi(address.substr(address.rfind(':') + 1));
  }
  ~PanelServer() { Stop(); }

  // A second call finds the thread already joined and returns the same code.
  int Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    return code_;
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           httplib::Headers headers = {}) {
    // A fresh client with keep-alive off gives each request its own connection, so nothing carries
    // over between calls.
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    req.body = body;
    // Non-empty bodies default to JSON unless the caller set a Content-Type, as the multipart and
    // octet-stream tests do.
    if (!body.empty() && !req.has_header("Content-Type")) {
      req.set_header("Content-Type", "application/json");
    }
    auto res = client.send(req);
    if (!res) return Reply{-1, httplib::to_string(res.error()), "", ""};
    return Reply{res->status, res->body, res->get_header_value("Content-Type"),
                 res->get_header_value("X-Content-Type-Options")};
  }

  fnosAccount Stored() {
    auto a = loadFnosAccount(tmp.path());
    return a ? *a : fnosAccount{.Username = "<none>"};
  }

  TempDir tmp;
  std::unique_ptr<fnosRuntime> rt;
  std::string address;
  int port = 0;
  std::ostringstream out_, err_;

 private:
  FakeBackend& backend_;
  std::stop_source stop_;
  std::jthread thread_;
  int code_ = -1;
};

class PanelTest : public ::testing::Test {
 protected:
  void LogIn(fnosAccount a = {.Username = "alice", .Password = "pw", .Name = "n"}) {
    // Writes the account straight into the panel's directory, as if a login had already been
    // stored, without going through /api/login.
    ASSERT_TRUE(saveFnosAccount(server.tmp.path(), a));
  }
  FakeClock clock;
  FakeBackend backend;
  // Declared after clock and backend, so it is built after them and destroyed before them.
  PanelServer server{backend, &clock};
};

// Error replies are plain text with a trailing newline and a nosniff header.
void ExpectError(const Reply& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.nosniff, "nosniff");
}

void ExpectOk(const Reply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
}

TEST_F(PanelTest, PageAndNotFound) {
  EXPECT_EQ(server.out_.str(), "Doravel 管理页 http://" + server.address + "\n");
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    // Any method on / serves the page; the non-GET requests carry a body to show that it is
    // ignored.
    Reply r = server.Do(method, "/", method[0] == 'G' ? "" : "x");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, kPage);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  }
  // Only exact paths match: a trailing slash, a bare /api and /index.html all give 404, for GET
  // and POST alike.
  for (const char* path : {"/index.html", "/api/status/", "/api", "/api/nothing"}) {
    ExpectError(server.Do("GET", path), 404, "404 page not found");
    ExpectError(server.Do("POST", path, "{}"), 404, "404 page not found");
  }
}

TEST_F(PanelTest, MethodsOfTheApi) {
  for (const char* path : {"/api/login", "/api/invite", "/api/personal", "/api/features",
                           "/api/logout"}) {
    ExpectError(server.Do("GET", path), 405, "method");
    ExpectError(server.Do("PUT", path, "{}"), 405, "method");
  }
  // The 405s come before any handler runs, so even the refused /api/logout calls reached no
  // backend hook.
  EXPECT_EQ(backend.Events(), std::vector<std::string>{}) << "a refused logout does nothing";
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // Status answers any method, with or without a body.
    Reply r = server.Do(method, "/api/status", method[0] == 'G' ? "" : "{}");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with(R"({"product":"Doravel",)")) << r.body;
    EXPECT_TRUE(r.body.ends_with("}\n"));
  }
}

TEST_F(PanelTest, StatusIsNotHTMLEscaped) {
  LogIn({.Username = "a<&>b", .Password = "pw", .Name = "n"});
  server.rt->sync();
  Reply r = server.Do("GET", "/api/status");
  // The characters <, & and > come back literally in the JSON rather than as escape sequences.
  EXPECT_NE(r.body.find(R"("username":"a<&>b")"), std::string::npos) << r.body;
  auto decoded = json::Decode<fnosStatus>(r.body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Phase, "已连接");
}

TEST_F(PanelTest, Login) {
  // Refused bodies change nothing on disk.
  ExpectError(server.Do("POST", "/api/login", R"({"username":"alice"})"), 400,
              "需要用户名和密码");
  // Truncated JSON, a number where a string is expected, and an empty body all give the same 400
  // text as one another.
  ExpectError(server.Do("POST", "/api/login", R"({"username":"alice",)"), 400, "请求无法识别");
  ExpectError(server.Do("POST", "/api/login", R"({"username":1})"), 400, "请求无法识别");
  ExpectError(server.Do("POST", "/api/login", ""), 400, "请求无法识别");
  // None of the refused logins wrote the account file or asked for a sync.
  EXPECT_FALSE(std::filesystem::exists(accountPath(server.tmp.path())));
  EXPECT_FALSE(server.rt->syncPending());

  // Keys in any case; data after the first value is ignored.
  ExpectOk(server.Do("POST", "/api/login",
                     R"({"USERNAME":" alice ","password":"pw","name":"","invite_code":" C1 ",)"
                     R"("magic_dns":true} trailing)"));
  fnosAccount stored = server.Stored();
  EXPECT_EQ(stored.Username, "alice");
  EXPECT_EQ(stored.Name, "飞牛NAS");
  EXPECT_EQ(stored.InviteCode, "C1");
  EXPECT_TRUE(stored.MagicDNS) << "a first login takes the switches as sent";
  EXPECT_TRUE(server.rt->syncPending()) << "the login pokes the loop";
}

TEST_F(PanelTest, LoginKeepsStoredSwitches) {
  LogIn({.Username = "alice",
         .Password = "old",
         .Name = "n",
         .MagicDNS = true,
         .UseExit = "dev-x",
         .ProvideExit = true,
         .Advertise = {"10.0.0.0/8"},
         .AutoReceive = true});
  // With an account already stored, a login replaces the credentials and the name but keeps the
  // stored feature switches, so magic_dns:false does not clear MagicDNS; use_personal is taken
  // from the request.
  ExpectOk(server.Do("POST", "/api/login",
                     R"({"username":"bob","password":"new","name":"m","magic_dns":false,)"
                     R"("use_personal":true})"));
  fnosAccount s = server.Stored();
  EXPECT_EQ(s.Username, "bob");
  EXPECT_EQ(s.Password, "new");
  EXPECT_TRUE(s.MagicDNS);
  EXPECT_EQ(s.UseExit, "dev-x");
  EXPECT_TRUE(s.ProvideExit);
  EXPECT_EQ(s.Advertise, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(s.AutoReceive);
  EXPECT_TRUE(s.UsePersonal) << "taken from the request";
}

TEST_F(PanelTest, BodiesAreCutAt64KiB) {
  std::string name(70000, 'x');
  ExpectError(server.Do("POST", "/api/login",
                        R"({"username":"a","password":"p","name":")" + name + "\"}"),
              400, "请求无法识别");
  // Just under the limit is whole.
  const std::string head = R"({"username":"a","password":"p","name":")";
  // The body is head, then limit minus head minus 2 filler bytes, then the closing quote and brace
  // (2 bytes), so its size is exactly kPanelBodyLimit.
  std::string fits(kPanelBodyLimit - head.size() - 2, 'y');
  std::string body = head + fits + "\"}";
  ASSERT_EQ(body.size(), kPanelBodyLimit);
  ExpectOk(server.Do("POST", "/api/login", body));
  // The connection is still in step after a cut body.
  httplib::Client client("127.0.0.1", server.port);
  client.set_keep_alive(true);
  auto first = client.Post("/api/features", std::string(200000, ' ') + "{}", "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 400);
  auto second = client.Get("/api/status");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

TEST_F(PanelTest, MultipartBodiesElsewhere) {
  const httplib::Headers multipart = {{"Content-Type", "multipart/form-data; boundary=x"}};
  const std::string form =
      "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhello\r\n--x--\r\n";
  // A multipart Content-Type does not stop status from answering, but login refuses multipart,
  // whether or not the form is well formed.
  for (const std::string& body : {std::string("garbage"), form}) {
    EXPECT_EQ(server.Do("POST", "/api/status", body, multipart).status, 200);
    ExpectError(server.Do("POST", "/api/login", body, multipart), 400, "请求无法识别");
  }
}

TEST_F(PanelTest, NeedsLogin) {
  // With no stored account, every switch route gives the same login-needed 400.
  ExpectError(server.Do("POST", "/api/features", "{}"), 400, "请先登录");
  ExpectError(server.Do("POST", "/api/personal", "{}"), 400, "请先登录");
  ExpectError(server.Do("POST", "/api/transfer/auto", R"({"enabled":true})"), 400, "请先登录");
  ExpectError(server.Do("POST", "/api/invite", "{}"), 400, "请先登录");
  NetworkState noToken;
  noToken.VirtualIP = "100.64.0.2";
  // An invite is still refused once loadState returns a state, here one with an IP but no Token.
  backend.state = noToken;
  ExpectError(server.Do("POST", "/api/invite", "{}"), 400, "请先登录");
  EXPECT_FALSE(std::filesystem::exists(accountPath(server.tmp.path())));
}

TEST_F(PanelTest, Features) {
  LogIn({.Username = "alice", .Password = "pw", .Name = "n", .InviteCode = "C",
         .ProvideExit = true, .Advertise = {"1.0.0.0/8"}, .AutoReceive = true});
  // A JSON array is not an object and is refused.
  ExpectError(server.Do("POST", "/api/features", "[1]"), 400, "请求无法识别");
  // Only magic_dns, use_exit, provide_exit and advertise are read: the username key is ignored,
  // the missing provide_exit clears that switch, use_exit is trimmed, and InviteCode and
  // AutoReceive are untouched.
  ExpectOk(server.Do("POST", "/api/features",
                     R"({"magic_dns":true,"use_exit":" dev-7 ","advertise":["192.168.1.0/24"],)"
                     R"("username":"mallory"})"));
  fnosAccount s = server.Stored();
  EXPECT_EQ(s.Username, "alice") << "only the four switches are used";
  EXPECT_TRUE(s.MagicDNS);
  EXPECT_FALSE(s.ProvideExit) << "a missing key clears the switch";
  EXPECT_EQ(s.UseExit, "dev-7");
  EXPECT_EQ(s.Advertise, std::vector<std::string>{"192.168.1.0/24"});
  EXPECT_EQ(s.InviteCode, "C");
  EXPECT_TRUE(s.AutoReceive);
  EXPECT_TRUE(server.rt->syncPending());
}

TEST_F(PanelTest, PersonalAndInvite) {
  LogIn({.Username = "alice", .Password = "pw", .Name = "n", .InviteCode = "THEIRS"});
  NetworkState st;
  st.Token = "tok";
  backend.state = st;
  Reply r = server.Do("POST", "/api/invite", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"invite_code\":\"INV-1\"}\n");
  // The state's Token is passed to the invite hook, hence the event "invite tok".
  EXPECT_EQ(backend.Count("invite tok"), 1);
  // After the status is refreshed through set, the snapshot still carries the invite code just
  // created.
  server.rt->set("alice", "n", "100.64.0.2", "", true, {});
  EXPECT_EQ(server.rt->snapshot().InviteCode, "INV-1");

  // A bodyless personal request clears the stored and shown invite code, sets UsePersonal and asks
  // for a sync.
  ExpectOk(server.Do("POST", "/api/personal"));
  fnosAccount s = server.Stored();
  EXPECT_EQ(s.InviteCode, "");
  EXPECT_TRUE(s.UsePersonal);
  EXPECT_EQ(server.rt->snapshot().InviteCode, "");
  EXPECT_TRUE(server.rt->syncPending());

  // An invalid-token error maps to a fixed re-login text; any other backend error is passed
  // through after a prefix. Both give 502.
  backend.inviteCode = Fail("invalid token");
  ExpectError(server.Do("POST", "/api/invite"), 502, "登录已失效，正在重新登录。");
  backend.inviteCode = Fail("dial tcp: connection refused");
  ExpectError(server.Do("POST", "/api/invite"), 502, "连接失败：dial tcp: connection refused");
}

TEST_F(PanelTest, AutoReceive) {
  LogIn({.Username = "alice", .Password = "pw", .Name = "n", .AutoReceive = true});
  // The key matches in any case, and the change reaches both the stored account and the snapshot.
  ExpectOk(server.Do("POST", "/api/transfer/auto", R"({"Enabled":true})"));
  EXPECT_TRUE(server.Stored().AutoReceive);
  EXPECT_TRUE(server.rt->snapshot().AutoReceive);
  // A GET without a body switches it off.
  ExpectOk(server.Do("GET", "/api/transfer/auto"));
  EXPECT_FALSE(server.Stored().AutoReceive);
  EXPECT_FALSE(server.rt->snapshot().AutoReceive);
  // A body that is not JSON is still answered with ok, and the route never asks for a sync.
  ExpectOk(server.Do("POST", "/api/transfer/auto", "not json"));
  EXPECT_FALSE(server.rt->syncPending()) << "no sync is asked for";
}

TEST_F(PanelTest, LogoutTwice) {
  LogIn();
  server.rt->sync();
  // Logout is repeatable. Each call runs the down hook for tarvik0 (two calls, two events),
  // removes the account, and resets the status to the bye text with a blank IP and network name.
  ExpectOk(server.Do("POST", "/api/logout", "{}"));
  ExpectOk(server.Do("POST", "/api/logout", "{}"));
  EXPECT_FALSE(std::filesystem::exists(accountPath(server.tmp.path())));
  EXPECT_EQ(backend.Count("down tarvik0"), 2);
  fnosStatus s = server.rt->snapshot();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_EQ(s.Message, kBye);
  EXPECT_EQ(s.VirtualIP, "");
  EXPECT_EQ(s.NetworkName, "");
  EXPECT_FALSE(server.rt->syncPending());
}

TEST_F(PanelTest, TransferRoutesWithoutAService) {
  // With no transfer service, send answers 503, respond and cancel give an empty 200, and status
  // reports transfers as null.
  ExpectError(server.Do("POST", "/api/send", "x"), 503, "文件快传还没准备好");
  for (const char* path : {"/api/transfer/respond", "/api/transfer/cancel"}) {
    Reply r = server.Do("POST", path, R"({"id":"x"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  auto s = server.Do("GET", "/api/status");
  EXPECT_NE(s.body.find(R"("transfers":null)"), std::string::npos);
}

TEST(PanelTransfer, RoutesReachTheService) {
  FakeClock clock;
  FakeBackend backend;
  PanelServer server(backend, &clock, /*withTransfer=*/true);
  // Building the runtime asks once for a transfer service, with its inbox under the panel
  // directory.
  EXPECT_EQ(backend.Count("transfer " + server.tmp.path() + "/inbox"), 1);
  // 100000 bytes is past the JSON body limit, yet the fake counts all of it, so the send route
  // hands the whole upload to the service instead of cutting it.
  Reply send = server.Do("POST", "/api/send", std::string(100000, 'z'),
                         {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(send.body, "send POST 100000\n") << "the service reads the whole upload";
  EXPECT_EQ(server.Do("GET", "/api/send").body, "send GET 0\n");
  // Respond and cancel pass the request body through unchanged; a GET with no body reaches cancel
  // as an empty string.
  EXPECT_EQ(server.Do("POST", "/api/transfer/respond", R"({"id":"a","accept":true})").body,
            "respond {\"id\":\"a\",\"accept\":true}\n");
  EXPECT_EQ(server.Do("GET", "/api/transfer/cancel").body, "cancel \n");
  // With a service, transfers is an empty list rather than null.
  EXPECT_NE(server.Do("GET", "/api/status").body.find(R"("transfers":[])"), std::string::npos);

  fnosAccount login{.Username = "a", .Password = "p"};
  ASSERT_TRUE(saveFnosAccount(server.tmp.path(), login));
  // The auto switch reaches the service at once; the sync then starts the listener, and logout
  // closes it.
  ExpectOk(server.Do("POST", "/api/transfer/auto", R"({"enabled":true})"));
  EXPECT_TRUE(backend.transfer->autoOn);
  server.rt->sync();
  EXPECT_TRUE(backend.transfer->listening);
  ExpectOk(server.Do("POST", "/api/logout"));
  EXPECT_FALSE(backend.transfer->listening) << "logout stops the listener";
}

TEST(PanelGuard, HostOriginAndFetchSite) {
  struct Case {
    std::string host, origin, site;
    bool ok;
  } cases[] = {
      {"127.0.0.1:18720", "", "", true},
      {"localhost:18720", "", "", true},
      {"LOCALHOST:18720", "http://localhost:18720", "same-origin", true},
      {"127.0.0.1:18720", "http://127.0.0.1:18720", "", true},
      {"127.0.0.1:18720", "", "none", true},
      {"127.0.0.1:18720", "", "same-site", true},
      {"", "", "", false},
      {"127.0.0.1", "", "", false},
      {"127.0.0.1:18721", "", "", false},
      {"evil.example:18720", "", "", false},
      {"127.0.0.1.evil.example:18720", "", "", false},
      {"127.0.0.1:18720", "http://evil.example", "", false},
      {"127.0.0.1:18720", "null", "", false},
      {"127.0.0.1:18720", "https://127.0.0.1:18720", "", false},
      {"127.0.0.1:18720", "http://127.0.0.1:18721", "", false},
      {"127.0.0.1:18720", "", "cross-site", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panelRequestAllowed(c.host, c.origin, c.site, 18720), c.ok)
        << c.host << " | " << c.origin << " | " << c.site;
  }
}

TEST_F(PanelTest, ForeignRequestsAreRefused) {
  const std::string port = std::to_string(server.port);
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Origin", "http://localhost:" + port}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Host", "attacker.example:" + port}}, 403},
      {{{"Host", "127.0.0.1:18720"}}, port == "18720" ? 200 : 403},
      {{{"Origin", "http://attacker.example"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/status", "/", "/api/nothing"}) {
      Reply r = server.Do("GET", path, "", c.headers);
      // A refused request gets 403 before routing, so /api/nothing also gives 403; an allowed one
      // is routed, and /api/nothing gives 404.
      int want = c.status == 200 && std::string(path) == "/api/nothing" ? 404 : c.status;
      EXPECT_EQ(r.status, want) << path << " " << c.headers.begin()->second;
      if (want == 403) ExpectError(r, 403, "forbidden");
    }
  }
  // A cross-site form post cannot log out or log in.
  LogIn();
  ExpectError(server.Do("POST", "/api/logout", "", {{"Origin", "http://attacker.example"}}), 403,
              "forbidden");
  ExpectError(server.Do("POST", "/api/login", R"({"username":"m","password":"p"})",
                        {{"Sec-Fetch-Site", "cross-site"}}),
              403, "forbidden");
  EXPECT_EQ(server.Stored().Username, "alice");
  EXPECT_EQ(backend.Count("down tarvik0"), 0);
}

// The lifetime of servePanel.

// A runtime on fakes for one servePanel run, with its output kept.
struct PanelRun {
  PanelRun() {
    // Only the output streams are set; catching signals and running the loop keep their defaults,
    // which the signal tests rely on.
    opts.out = &out;
    opts.err = &err;
  }

  TempDir tmp;
  FakeClock clock;
  FakeBackend backend;
  // Declared after tmp, clock and backend, so those are built first and outlive the runtime.
  fnosRuntime rt{testing::TestConfig(tmp.path(), backend, &clock)};
  std::ostringstream out, err;
  PanelOptions opts;
};

TEST(PanelLife, TakenPortFailsWithOne) {
  // Holding a listening socket on an OS-picked loopback port makes the panel's bind on that
  // address fail.
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  PanelRun run;
  bool cleaned = false;
  run.opts.beforeLoop = [&cleaned] { cleaned = true; };
  // A failed start returns 1 and writes one error line. It prints no banner, runs neither
  // beforeLoop nor the down teardown, runs no sync, and leaves SIGTERM at its default.
  EXPECT_EQ(servePanel(run.tmp.path(), address, run.rt, kPage, run.opts), 1);
  EXPECT_EQ(run.err.str(), "管理页 " + address + " 无法监听: listen tcp " + address +
                               ": bind: Address already in use\n");
  EXPECT_EQ(run.out.str(), "");
  EXPECT_EQ(run.backend.Count("down tarvik0"), 0) << "no teardown after a failed start";
  EXPECT_FALSE(cleaned) << "a live service's leftovers are not ours to clear";
  EXPECT_EQ(run.rt.snapshot().Message, "") << "no sync ran";
  struct sigaction now{};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// Runs once each for SIGTERM and SIGINT; the PanelRun members are used directly in the test body.
class PanelSignal : public ::testing::TestWithParam<int>, protected PanelRun {};

TEST_P(PanelSignal, StopsTearsDownAndExitsZero) {
  // The signal is sent as soon as the port is bound, so this relies on servePanel's handler being
  // installed before onListening.
  opts.onListening = [](const std::string&) { ::kill(::getpid(), GetParam()); };
  std::string messageAtCleanup = "unset";
  // beforeLoop records the message before any sync has run, while the down event shows that the
  // leftover cleanup ran.
  opts.beforeLoop = [&] { messageAtCleanup = rt.snapshot().Message; };
  EXPECT_EQ(servePanel(tmp.path(), "127.0.0.1:0", rt, kPage, opts), 0);
  EXPECT_EQ(messageAtCleanup, "") << "leftovers are cleared before the first sync";
  EXPECT_EQ(backend.Count("down tarvik0"), 1);
  EXPECT_EQ(err.str(), "");
  // The loop ran its start sync (no account here) and is gone.
  EXPECT_EQ(rt.snapshot().Message,
            "还没有登录。填写网站的用户名和密码。不填邀请码就进入自己的网络。");
  struct sigaction now{};
  sigaction(GetParam(), nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "signals are handed back";
}

INSTANTIATE_TEST_SUITE_P(Signals, PanelSignal, ::testing::Values(SIGTERM, SIGINT));

TEST(PanelLife, RequestInProgressFinishesBeforeTheTeardown) {
  TempDir tmp;
  FakeClock clock;
  FakeBackend backend;
  NetworkState st;
  st.Token = "tok";
  backend.state = st;
  Gate inInvite;
  // Gate parks the invite request inside the backend. WaitArrived ensures the stop is requested
  // only once the request is in progress, and Open lets it finish afterwards.
  backend.duringInvite = [&] {
    inInvite.Pass();
    backend.Record("invite done");
  };
  fnosRuntime rt(testing::TestConfig(tmp.path(), backend, &clock));
  std::promise<int> port;
  std::stop_source stop;
  std::ostringstream out;
  PanelOptions opts;
  opts.catchSignals = false;
  opts.stop = stop.get_token();
  opts.out = &out;
  opts.grace = std::chrono::minutes(5);  // the request ends long before
  opts.onListening = [&](const std::string& a) { port.set_value(std::stoi(a.substr(10))); };
  std::future<int> code = std::async(std::launch::async, [&] {
    return servePanel(tmp.path(), "127.0.0.1:0", rt, kPage, opts);
  });
  httplib::Client client("127.0.0.1", port.get_future().get());
  std::future<httplib::Result> invite =
      std::async(std::launch::async, [&] { return client.Post("/api/invite"); });
  inInvite.WaitArrived();
  stop.request_stop();
  inInvite.Open();
  auto reply = invite.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"invite_code\":\"INV-1\"}\n");
  EXPECT_EQ(code.get(), 0);
  auto events = backend.Events();
  auto done = std::find(events.begin(), events.end(), "invite done");
  auto down = std::find(events.begin(), events.end(), "down tarvik0");
  ASSERT_NE(down, events.end());
  // The request has to finish before the teardown runs down, so "invite done" must come first in
  // the recorded order.
  EXPECT_LT(done, down);
}

}  // namespace
}  // namespace quenby
