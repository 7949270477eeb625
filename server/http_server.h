// The control server's HTTP side: the three device routes, the registration
// page, one log line per request. Plain HTTP, or HTTPS with a certificate.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "server/control.h"

namespace httplib {
class Server;
}

namespace quenby::server {

inline constexpr size_t kMaxBody = 64 * 1024;

struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;
  // "127.0.0.1:8080", "[::1]:8080".
  std::string Text() const;
};

// "ADDR:PORT" with an IPv6 address in brackets; an empty ADDR means every
// IPv4 address. Port 0 asks for any free port.
Result<ListenAddress> ParseListenAddress(std::string_view text);

struct ServeOptions {
  ListenAddress listen{"127.0.0.1", 8080};
  // Both set: serve HTTPS with this PEM certificate chain and key.
  std::string tlsCert;
  std::string tlsKey;
  // One line per request: method, path, status, duration. Defaults to stderr.
  std::function<void(std::string_view)> log;
  const Clock* clock = &SystemClock::Instance();
};

class HttpServer {
 public:
  // Binds, then serves on a task of its own; connections are accepted once
  // this returns.
  static Result<std::unique_ptr<HttpServer>> Start(Control& control, ServeOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address, with the real port when port 0 was asked for.
  const ListenAddress& address() const { return bound_; }
  // "http://127.0.0.1:8080" (https with TLS).
  std::string URL() const;
  // Stops accepting, lets requests in progress finish, and returns. Idempotent.
  void Stop();

 private:
  HttpServer(Control& control, ServeOptions options);
  void Route();
  void Log(std::string_view line) const;

  Control& control_;
  ServeOptions options_;
  std::unique_ptr<httplib::Server> http_;
  ListenAddress bound_;
  std::atomic<bool> listenReturned_{false};
  std::jthread task_;
};

}  // namespace quenby::server
