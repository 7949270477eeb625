// A control server in this process, on a loopback port chosen by the kernel,
// with a fake clock and a captured log.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "control/records.h"
#include "server/control.h"
#include "server/http_server.h"
#include "support/files.h"

namespace quenby::server::testing {

class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
  }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now_.load()));
  }
  void Advance(int seconds) { now_ += seconds; }
  int64_t Seconds() const { return now_; }

 private:
  std::atomic<int64_t> now_{1767225600};  // 2026-01-01T00:00:00Z
};

// A fresh WireGuard-style public key: 32 random bytes in standard Base64.
inline std::string NewKey() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// n lowercase hexadecimal digits. (The tests avoid std::regex: g++ 12 warns
// inside it under the sanitizers.)
inline bool IsHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct Reply {
  int status = 0;
  std::string body;
};

class ServerHarness {
 public:
  ServerHarness() = default;
  ~ServerHarness() { Stop(); }

  // Opens the database in the harness's directory and serves it.
  Result<void> Start() {
    if (dir_.empty()) return Fail("no temporary directory");
    ControlOptions co;
    co.clock = &clock_;
    co.log = [this](std::string_view line) { Capture(line); };
    auto control = Control::Open(db_, std::move(co));
    if (!control) return Fail(control.error());
    control_ = std::move(*control);
    ServeOptions so;
    so.listen = {"127.0.0.1", 0};
    so.clock = &clock_;
    so.log = [this](std::string_view line) { Capture(line); };
    auto server = HttpServer::Start(*control_, std::move(so));
    if (!server) return Fail(server.error());
    server_ = std::move(*server);
    return Ok();
  }
  void Stop() {
    server_.reset();
    control_.reset();
  }
  Result<void> Restart() {
    Stop();
    return Start();
  }

  Control& control() { return *control_; }
  FakeClock& clock() { return clock_; }
  const std::string& dir() const { return dir_; }
  const std::string& db() const { return db_; }
  std::string URL() const { return server_->URL(); }
  int Port() const { return server_->address().port; }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  Reply Post(const std::string& path, const std::string& body,
             const std::string& type = "application/json") {
    httplib::Client c("127.0.0.1", Port());
    auto res = c.Post(path.c_str(), body, type.c_str());
    if (!res) return {};
    return {res->status, res->body};
  }
  Reply Get(const std::string& path) {
    httplib::Client c("127.0.0.1", Port());
    auto res = c.Get(path.c_str());
    if (!res) return {};
    return {res->status, res->body};
  }

  // A register call on the devices path, or the accounts path when the
  // request asks to create the account. Fails the test on anything but 200.
  RegisterResponse Register(const RegisterRequest& req) {
    Reply r = Post(req.CreateAccount ? "/api/v1/accounts/register" : "/api/v1/devices/register",
                   json::Encode(req));
    EXPECT_EQ(r.status, 200) << r.body;
    auto out = json::Decode<RegisterResponse>(r.body);
    EXPECT_TRUE(out) << r.body;
    return out ? *out : RegisterResponse{};
  }
  // The status and "error" text of a register call that should fail.
  std::pair<int, std::string> Refused(const RegisterRequest& req) {
    Reply r = Post(req.CreateAccount ? "/api/v1/accounts/register" : "/api/v1/devices/register",
                   json::Encode(req));
    auto e = json::Decode<ErrorBody>(r.body);
    return {r.status, e ? e->Error : "undecodable: " + r.body};
  }

 private:
  void Capture(std::string_view line) {
    std::lock_guard lock(mu_);
    log_.emplace_back(line);
  }

  quenby::testing::TempDir tmp_{"control"};
  std::string dir_ = tmp_.path(), db_ = dir_ + "/control.db";
  FakeClock clock_;
  std::unique_ptr<Control> control_;
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace quenby::server::testing
