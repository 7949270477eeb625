/*
 * Tests the control-plane HTTP client: how the control URL is chosen, how postJSON turns replies
 * and transport failures into error text, the body cap, the single timeout, redirects, request
 * headers and certificate checks over HTTPS. Most tests run against a FakeControl whose next
 * registration is answered by a canned handler, or against a bare LoopbackServer with hand-written
 * routes. The HTTPS test makes a throwaway self-signed certificate with OpenSSL and serves it
 * through httplib's SSLServer. Errors are compared as the exact text the client returns, so a
 * change in wording breaks these tables.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "control/api.h"
#include "fake_control.h"
#include "loopback_server.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace quenby {
namespace {

using testing::FakeControl;
using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

// Sets only the four fields the tests vary and leaves every other field of RegisterRequest at its
// default.
RegisterRequest Req(std::string name, std::string key, std::string user = "",
                    std::string password = "") {
  RegisterRequest r;
  r.Name = std::move(name);
  r.PublicKey = std::move(key);
  r.Username = std::move(user);
  r.Password = std::move(password);
  return r;
}

TEST(MustControlURL, Table) {
  struct Case {
    const char* flag;
    std::optional<std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {"  https://c.example//  ", std::nullopt, "https://c.example"},
      {"https://c.example", "https://env.example", "https://c.example"},
      {"   ", std::nullopt, "http://127.0.0.1:8080"},
      {"", "", "http://127.0.0.1:8080"},
      {"   ", "https://env.example/", "https://env.example"},
      // The variable is not trimmed; only trailing slashes go.
      {"", " https://env.example///", " https://env.example"},
      {"", "https://env.example/ ", "https://env.example/ "},
  };
  for (const Case& c : cases) {
    ScopedEnv e("TARVIK_CONTROL_URL", c.env);
    EXPECT_EQ(MustControlURL(c.flag), c.want) << '"' << c.flag << '"';
  }
}

class PostJSONTest : public ::testing::Test {
 protected:
  // One registration answered by h; returns the error text or "OK".
  std::string RegisterWith(FakeControl::Handler h, std::chrono::milliseconds timeout = 15s) {
    server_.Next(std::move(h));
    API api = NewAPI(server_.URL(), timeout);
    auto r = api.Register(Req("n", "k"));
    // "OK" stands for success so success and error text can sit in one table column.
    return r ? "OK" : r.error().text();
  }
  FakeControl server_;
};

TEST_F(PostJSONTest, ErrorTextTable) {
  const std::string html = "\n<html>\n<body><h1>502 Bad Gateway</h1></body>\n</html>\n\n";
  struct Case {
    const char* name;
    FakeControl::Handler reply;
    std::string want;
  };
  // From the table: a non-blank string under "error" is returned verbatim, untrimmed. Anything
  // else gives "<status> <reason>: " plus the body trimmed at both ends, as the HTML case shows
  // with its newlines removed. A 3xx without Location is handled like any error reply. 2xx bodies
  // go to the decoder, so an empty body fails while "null" and unknown keys succeed.
  const Case cases[] = {
      {"server text kept untrimmed", FakeControl::ErrorJSON(409, "  already registered  "),
       "  already registered  "},
      {"server text", FakeControl::ErrorJSON(401, "invalid credentials"), "invalid credentials"},
      {"blank server text", FakeControl::ErrorJSON(400, " \t "),
       "400 Bad Request: {\"error\":\" \\t \"}"},
      {"HTML page from a proxy", FakeControl::Reply(502, html, "text/html"),
       "502 Bad Gateway: <html>\n<body><h1>502 Bad Gateway</h1></body>\n</html>"},
      {"empty body", FakeControl::Reply(500, "", ""), "500 Internal Server Error: "},
      {"error of the wrong type", FakeControl::Reply(503, R"({"error": 5})"),
       R"(503 Service Unavailable: {"error": 5})"},
      {"null error body", FakeControl::Reply(404, "null"), "404 Not Found: null"},
      {"3xx that is no redirect", FakeControl::Reply(300, R"({"error":"pick one"})"),
       "pick one"},
      {"redirect without Location", FakeControl::Reply(302, " moved \n", "text/plain"),
       "302 Found: moved"},
      {"2xx with empty body", FakeControl::Reply(200, "", ""), "unexpected end of JSON input"},
      {"204", FakeControl::Reply(204, "", ""), "unexpected end of JSON input"},
      {"2xx null", FakeControl::Reply(200, "null"), "OK"},
      {"unknown keys", FakeControl::Reply(201, R"({"whatever": [1, {"a": null}]})"), "OK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegisterWith(c.reply), c.want) << c.name;
  }
}

TEST_F(PostJSONTest, BadRepliesGiveTheDecodersError) {
  struct Case {
    const char* name;
    std::string body;
    const char* errorHas;
  };
  // The decoder's message must name the field at fault, so a maintainer can see which part of a
  // reply was wrong.
  const Case cases[] = {
      {"wrong JSON type", R"({"peers": {"id": "x"}})", "peers"},
      {"nested wrong type", R"({"device": {"virtual_ip": 7}})", "virtual_ip"},
      {"time that is not RFC 3339", R"({"peers": [{"last_seen_at": "yesterday"}]})",
       "last_seen_at"},
      {"truncated JSON", R"({"device": {"id": "dev-1", "na)", "unexpected end of JSON input"},
      {"10 MB of garbage", std::string(10 << 20, 'x'), "invalid character 'x'"},
  };
  for (const Case& c : cases) {
    std::string got = RegisterWith(FakeControl::Reply(200, c.body));
    EXPECT_NE(got.find(c.errorHas), std::string::npos) << c.name << ": " << got;
    EXPECT_NE(got, "OK") << c.name;
  }
}

TEST_F(PostJSONTest, TheReplyBodyIsCapped) {
  // Valid JSON behind a lot of white space: fine below the cap, cut (and so
  // undecodable) above it.
  HTTPClient defaults;
  // One MiB of spaces stays under the cap and decodes; MaxBody + 1 spaces puts the cut inside the
  // spaces, so "{}" never arrives and the decoder sees only white space.
  std::string small = std::string(1 << 20, ' ') + "{}";
  std::string huge = std::string(defaults.MaxBody + 1, ' ') + "{}";
  EXPECT_EQ(RegisterWith(FakeControl::Reply(200, small)), "OK");
  EXPECT_EQ(RegisterWith(FakeControl::Reply(200, huge)), "unexpected end of JSON input");
}

TEST_F(PostJSONTest, ABodyThatBreaksOffIsUsedAsFarAsItCame) {
  server_.Next([](const httplib::Request&, httplib::Response& res) {
    // The provider announces 100 bytes, writes 18 and returns false, so the connection closes
    // early; the client decodes the 18 bytes it got instead of reporting a transport error.
    res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& s) {
      s.write(R"({"device": {"id": "d)", 18);
      return false;  // closes the connection 82 bytes short
    });
  });
  API api = NewAPI(server_.URL());
  auto r = api.Register({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unexpected end of JSON input");
}

TEST_F(PostJSONTest, OneTimeOutCoversTheWholeExchange) {
  // A reply that starts and never finishes: the part that came is decoded.
  EXPECT_EQ(RegisterWith(server_.Stall(R"({"device": {)"), 300ms),
            "unexpected end of JSON input");
  // No reply at all: a transport error naming the request.
  std::string hung = RegisterWith(server_.Hang(), 300ms);
  // Transport errors read 'Post "<url><path>": ' followed by the cause.
  EXPECT_TRUE(hung.starts_with("Post \"" + server_.URL() + "/api/v1/devices/register\": "))
      << hung;
  EXPECT_NE(hung.find("timed out"), std::string::npos) << hung;
}

TEST_F(PostJSONTest, TransportErrorsComeBackUnchanged) {
  LoopbackServer gone;
  gone.Start();
  std::string url = gone.URL();
  // Starting and stopping the server yields a URL whose port had a listener a moment ago and has
  // none now.
  gone.Stop();
  auto r = NewAPI(url).Register({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Post \"" + url + "/api/v1/devices/register\": "))
      << r.error().text();

  // An unsupported scheme also fails; only the failure is checked, not its text.
  auto bad = NewAPI("ftp://127.0.0.1:1").Register({});
  ASSERT_FALSE(bad);
}

TEST_F(PostJSONTest, RequestShapeAndPaths) {
  server_.AddAccount("alice", "pw");
  API api = NewAPI(server_.URL());
  RegisterRequest req = Req("n", "k1", "alice", "pw");
  ASSERT_TRUE(api.Register(req));
  // With CreateAccount set the second request goes to the accounts path, where the fake creates
  // bob with his password, so both registrations succeed.
  req.CreateAccount = true;
  req.Username = "bob";
  req.PublicKey = "k2";
  ASSERT_TRUE(api.Register(req));
  EXPECT_EQ(server_.Paths(),
            (std::vector<std::string>{"/api/v1/devices/register", "/api/v1/accounts/register"}));
}

TEST(PostJSON, HeadersAreContentTypeOnly) {
  LoopbackServer srv;
  httplib::Headers seen;
  std::string body;
  srv.http().Post("/p", [&](const httplib::Request& q, httplib::Response& res) {
    seen = q.headers;
    body = q.body;
    res.set_content("{}", "application/json");
  });
  srv.Start();
  // A 4000-character name makes the body large; the check below still expects no Expect header
  // with it.
  RegisterRequest big = Req(std::string(4000, 'n'), "k");
  RegisterResponse out;
  ASSERT_TRUE(NewAPI(srv.URL()).postJSON("/p", big, out));
  // The body must equal json::Encode of the request, so the client sends exactly that encoding.
  EXPECT_EQ(body, json::Encode(big));
  EXPECT_EQ(seen.count("Content-Type"), 1u);
  EXPECT_EQ(seen.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(seen.count("Accept"), 0u);
  EXPECT_EQ(seen.count("User-Agent"), 0u);
}

TEST(PostJSON, RedirectsAreFollowedWithinLimits) {
  LoopbackServer srv;
  std::vector<std::string> methods;
  std::vector<std::string> bodies;
  auto& h = srv.http();
  auto record = [&](const httplib::Request& q, httplib::Response& res) {
    methods.push_back(q.method);
    bodies.push_back(q.body);
    res.set_content(R"({"invite_code": "INV-1"})", "application/json");
  };
  h.Post("/final", record);
  h.Get("/final", record);
  h.Post("/api/v1/networks/invite", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 307);
  });
  h.Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 303);
  });
  int loops = 0;
  h.Post("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++loops;
    res.set_redirect("/loop", 308);
  });
  srv.Start();

  auto inv = NewAPI(srv.URL()).CreateInvite("tok");
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->InviteCode, "INV-1");
  ASSERT_EQ(methods.size(), 1u);
  // Only /final records, so the single entry shows the 307 led to one POST there.
  EXPECT_EQ(methods[0], "POST");  // 307 repeats the request, body included
  EXPECT_EQ(bodies[0], R"({"token":"tok"})");

  InviteResponse out;
  ASSERT_TRUE(NewAPI(srv.URL()).postJSON("/see-other", InviteRequest{"t"}, out));
  EXPECT_EQ(methods.back(), "GET");  // 303 turns into GET

  // /loop redirects to itself; the client sends the first request plus 10 follows, which is why
  // the handler counts 11 before the error.
  auto looped = NewAPI(srv.URL()).postJSON("/loop", InviteRequest{"t"}, out);
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().text().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(loops, 11);
}

TEST(CreateInvite, CodeAndNetworkOrTheServersError) {
  FakeControl server;
  server.AddAccount("alice", "pw");
  auto reg = NewAPI(server.URL()).Register(Req("n", "k", "alice", "pw"));
  ASSERT_TRUE(reg);
  // The token from a password registration authorizes the invite; the fake derives the code and
  // network id from the account name.
  auto inv = NewAPI(server.URL()).CreateInvite(reg->Token);
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->InviteCode, "INV-alice");
  ASSERT_TRUE(inv->Network);
  EXPECT_EQ(inv->Network->ID, "net-alice");

  auto bad = NewAPI(server.URL()).CreateInvite("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid token");
}

// ---- HTTPS: certificates are checked, never ignored ----

struct SelfSigned {
  std::string certPath, keyPath;
};

SelfSigned MakeSelfSigned(const TempDir& dir) {
  SelfSigned out{dir / "cert.pem", dir / "key.pem"};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(out.certPath.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(out.keyPath.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TEST(PostJSON, AnUntrustedCertificateIsATransportError) {
  TempDir tmp;
  SelfSigned pem = MakeSelfSigned(tmp);
  httplib::SSLServer srv(pem.certPath.c_str(), pem.keyPath.c_str());
  ASSERT_TRUE(srv.is_valid());
  bool reached = false;
  srv.Post("/api/v1/devices/register", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("{}", "application/json");
  });
  // Binding first gives a free port before listening starts on the thread; the spin below keeps
  // the client from connecting before the listener runs.
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();

  std::string url = "https://127.0.0.1:" + std::to_string(port);
  auto r = NewAPI(url, 5s).Register({});
  // The server is stopped and joined before any ASSERT, so an early return cannot leave the thread
  // running.
  srv.stop();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Post \"" + url)) << r.error().text();
  EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  // The handler never ran, so the certificate was refused before any request was sent.
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace quenby
