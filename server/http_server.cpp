/*
 * Serves the control API and the registration page over cpp-httplib, with TLS when a certificate
 * and key are given. Start builds the server, installs the routes, binds, and runs the listen loop
 * on a jthread. Stop halts that loop and joins the thread. The pre-routing handler records each
 * request's start in a thread-local, and the logger then writes method, escaped path, status and
 * duration. Every error reply is a JSON {"error": text}, and Control refusals pass their status
 * and text through unchanged.
 */
#include "server/http_server.h"

#include <httplib.h>

#include <charconv>
#include <cstdio>

#include "base/json.h"
#include "base/strings.h"
#include "server/register_page.h"

namespace quenby::server {
namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr const char* kHTML = "text/html; charset=utf-8";

// Start of the request this worker thread is serving, for the log line. The
// logger runs on the same thread right after the reply is written; replies
// that httplib makes before routing (a broken request line) have no start.
struct RequestStart {
  const httplib::Request* req = nullptr;
  std::chrono::steady_clock::time_point at;
};
thread_local RequestStart tlsStart;

void ReplyJSON(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kJSON);
}

void ReplyError(httplib::Response& res, int status, std::string_view text) {
  ReplyJSON(res, status, json::Encode(ErrorBody{std::string(text)}));
}

// The policy lets the page load nothing from elsewhere except inline styles, post its form only to
// the same origin, and never be framed.
void ReplyPage(httplib::Response& res, int status, std::string page) {
  res.status = status;
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                 "frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_content(std::move(page), kHTML);
}

// Covers the statuses httplib produces on its own, for example 413 when a body exceeds kMaxBody.
std::string_view StatusText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timeout";
    case 413: return "request body too large";
    case 414: return "request URI too long";
    case 500: return "internal error";
    default: return "request failed";
  }
}

// The path as it may appear in a log: control bytes escaped, cut at 200.
std::string LogPath(std::string_view path) {
  // Control bytes, DEL and spaces are escaped while other bytes pass through unchanged, so "a b\n"
  // logs as "a%20b%0A". An empty path logs as "-".
  std::string out;
  for (size_t i = 0; i < path.size() && i < 200; ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F || c == ' ') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (path.size() > 200) out += "...";
  return out.empty() ? "-" : out;
}

std::string_view PageMessage(const Refusal& r) {
  // Chooses the page text by status. The password case works only while Control's refusal text
  // matches "password is required" exactly, and any other 400 is taken as a bad name.
  if (r.status == 409) return "这个用户名已被使用，请换一个。";
  if (r.status == 400 && r.text == "password is required") return "请填写密码。";
  if (r.status == 400) return "用户名需要 1 到 64 个可打印字符。";
  return "服务器出错了，请稍后再试。";
}

}  // namespace

std::string ListenAddress::Text() const {
  // An IPv6 host is put in brackets, so "::1" with port 8080 becomes "[::1]:8080".
  if (host.find(':') != std::string::npos) return Format("[%s]:%d", host, port);
  return Format("%s:%d", host, port);
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  // The split is at the last colon. "[::1]:443" gives host "::1", an unbracketed "::1:443" is
  // refused, and port 0 is accepted.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Format("listen address %s: want ADDR:PORT", std::string(text)));
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(Format("listen address %s: put an IPv6 address in brackets", std::string(text)));
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars rejects a "+" sign, a "-1" fails the range check, and trailing text fails the end
  // check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 ||
      p > 65535) {
    return Fail(Format("listen address %s: bad port", std::string(text)));
  }
  // An empty host, as in ":8080", means all IPv4 interfaces.
  return ListenAddress{host.empty() ? "0.0.0.0" : std::string(host), p};
}

HttpServer::HttpServer(Control& control, ServeOptions options)
    : control_(control), options_(std::move(options)) {}

// Stopping here joins the listen thread before the members it uses are destroyed.
HttpServer::~HttpServer() { Stop(); }

void HttpServer::Log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
    return;
  }
  std::string out(line);
  out += '\n';
  // The newline is added to the string so that one fputs call writes the whole line.
  std::fputs(out.c_str(), stderr);
}

std::string HttpServer::URL() const {
  // Uses bound_, so with a requested port 0 the URL shows the port that was actually chosen.
  return Format("%s://%s", options_.tlsCert.empty() ? "http" : "https", bound_.Text());
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(Control& control, ServeOptions options) {
  std::unique_ptr<HttpServer> s(new HttpServer(control, std::move(options)));
  const ServeOptions& o = s->options_;
  // TLS needs both files or neither.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return Fail("TLS needs both a certificate and a key");
  }
  if (!o.tlsCert.empty()) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    s->http_ = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
    if (!s->http_->is_valid()) {
      return Fail(Format("TLS: cannot load certificate %s or key %s", o.tlsCert, o.tlsKey));
    }
#else
    return Fail("TLS is not available: this cpp-httplib was built without OpenSSL");
#endif
  } else {
    s->http_ = std::make_unique<httplib::Server>();
  }
  s->Route();

  httplib::Server& http = *s->http_;
  int port = o.listen.port;
  if (port == 0) {
    // bind_to_any_port returns the chosen port, or -1 when binding fails.
    port = http.bind_to_any_port(o.listen.host);
  } else if (!http.bind_to_port(o.listen.host, port)) {
    port = -1;
  }
  if (port < 0) return Fail(Format("cannot listen on %s", o.listen.Text()));
  s->bound_ = ListenAddress{o.listen.host, port};

  HttpServer* self = s.get();
  // The thread uses a raw pointer. This holds because the destructor calls Stop, which joins the
  // thread, even when Start fails below.
  s->task_ = std::jthread([self] {
    self->http_->listen_after_bind();
    self->listenReturned_ = true;
  });
  // httplib's stop() only reaches a loop that has started; wait for it so a
  // Stop right after Start cannot be lost.
  while (!http.is_running() && !s->listenReturned_) std::this_thread::yield();
  // The loop ended before it ever ran, so serving failed.
  if (s->listenReturned_) return Fail(Format("cannot serve on %s", o.listen.Text()));
  return s;
}

void HttpServer::Stop() {
  if (!http_) return;
  http_->stop();
  if (task_.joinable()) task_.join();
}

void HttpServer::Route() {
  httplib::Server& http = *http_;
  // Bodies over kMaxBody get 413. Reads and writes time out after 10 seconds, and 16 worker
  // threads serve requests.
  http.set_payload_max_length(kMaxBody);
  http.set_read_timeout(10, 0);
  http.set_write_timeout(10, 0);
  http.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Replies carry tokens: no cache may keep them.
  http.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});

  const Clock* clock = options_.clock;
  http.set_pre_routing_handler([clock](const httplib::Request& req, httplib::Response&) {
    tlsStart = {&req, clock->Monotonic()};
    // Unhandled lets the normal routes serve the request after its start is recorded.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_logger([this, clock](const httplib::Request& req, const httplib::Response& res) {
    std::string duration = "-";
    // The pointer check keeps a stale start from being used for a reply that httplib made before
    // routing, and such a reply logs "-" as its duration.
    if (tlsStart.req == &req) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock->Monotonic() -
                                                                       tlsStart.at)
                    .count();
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(us) / 1000.0);
      duration = buf;
    }
    tlsStart.req = nullptr;
    Log(Format("%s %s %d %s", req.method.empty() ? "-" : req.method, LogPath(req.path),
               res.status, duration));
  });
  // Every failure answers {"error": text}, also those httplib makes itself.
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Only empty bodies are filled, so JSON error bodies that handlers already set, such as
    // Control refusals, are kept.
    if (res.body.empty()) ReplyError(res, res.status, StatusText(res.status));
  });
  http.set_exception_handler(
      [this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        Log(Format("handler failed: %s", what));
        // The exception text goes only to the log, and the client gets a generic 500.
        ReplyError(res, 500, "internal error");
      });

  // Both register paths share this handler and differ only in accountPath, which allows account
  // creation. A body that is not valid JSON gets 400.
  auto registerRoute = [this](bool accountPath) {
    return [this, accountPath](const httplib::Request& req, httplib::Response& res) {
      auto body = json::Decode<RegisterRequest>(req.body);
      if (!body) return ReplyError(res, 400, "bad request");
      auto out = control_.Register(*body, accountPath);
      if (!out) return ReplyError(res, out.error().status, out.error().text);
      ReplyJSON(res, 200, json::Encode(*out));
    };
  };
  auto methodNotAllowed = [](const char* allow) {
    return [allow](const httplib::Request&, httplib::Response& res) {
      res.set_header("Allow", allow);
      ReplyError(res, 405, "method not allowed");
    };
  };

  http.Post("/api/v1/devices/register", registerRoute(false));
  http.Post("/api/v1/accounts/register", registerRoute(true));
  http.Post("/api/v1/networks/invite", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json::Decode<InviteRequest>(req.body);
    if (!body) return ReplyError(res, 400, "bad request");
    auto out = control_.Invite(*body);
    if (!out) return ReplyError(res, out.error().status, out.error().text);
    ReplyJSON(res, 200, json::Encode(*out));
  });
  for (const char* path :
       {"/api/v1/devices/register", "/api/v1/accounts/register", "/api/v1/networks/invite"}) {
    // A GET on an API path gets 405 with Allow: POST.
    http.Get(path, methodNotAllowed("POST"));
  }

  http.Get("/register/", [](const httplib::Request&, httplib::Response& res) {
    ReplyPage(res, 200, RegisterPage(""));
  });
  http.Post("/register/", [this](const httplib::Request& req, httplib::Response& res) {
    // rfind at position 0 is a prefix test, so a type with parameters, such as "; charset=UTF-8",
    // is accepted.
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
      return ReplyPage(res, 400, RegisterPage("请通过注册表单提交。"));
    }
    httplib::Params form;
    // Missing fields become empty strings, so a form without a password gets CreateAccount's 400.
    httplib::detail::parse_query_text(req.body, form);
    auto field = [&form](const char* key) {
      auto it = form.find(key);
      return it == form.end() ? std::string() : it->second;
    };
    // The devices trim the account name the user types; so does the page.
    std::string username(TrimSpace(field("username")));
    auto out = control_.CreateAccount(username, field("password"));
    if (!out) return ReplyPage(res, out.error().status, RegisterPage(PageMessage(out.error())));
    ReplyPage(res, 201, RegisteredPage(out->Username));
  });
  // Both "/register" and "/" send the browser to the page's canonical path, "/register/".
  auto toPage = [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/register/", 302);
  };
  http.Get("/register", toPage);
  http.Get("/", toPage);
}

}  // namespace quenby::server
