// Fakes of the runtime's hooks: a settable clock, a scripted backend that can
// hold a join or an apply until the test releases it, a DNS responder and a
// transfer service that record what they are asked.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "runtime/backend.h"
#include "runtime/runtime.h"
#include "runtime/transfer.h"

namespace quenby::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unixSeconds = 1714557600)  // 2024-05-01T10:00:00Z
      : now_(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds))) {}
  std::chrono::system_clock::time_point Now() const override { return now_; }
  std::chrono::steady_clock::time_point Monotonic() const override { return {}; }
  void Set(std::chrono::system_clock::time_point t) { now_ = t; }
  int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  }

 private:
  std::chrono::system_clock::time_point now_;
};

// A one-shot latch a fake blocks on until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Marks the caller as arrived and waits for Open.
  void Pass() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitArrived() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return arrived_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool arrived_ = false;
};

class FakeDNS final : public MeshDNS {
 public:
  struct Log {
    std::mutex mu;
    int created = 0;
    int closed = 0;
    bool failListen = false;
    std::map<std::string, std::string> table;
  };
  explicit FakeDNS(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Result<std::string> Listen() override {
    std::lock_guard lock(log_->mu);
    if (log_->failListen) return Fail("bind: address already in use");
    return std::string("127.0.0.1:5353");
  }
  void Set(const std::map<std::string, std::string>& table) override {
    std::lock_guard lock(log_->mu);
    log_->table = table;
  }
  Result<void> Close() override {
    std::lock_guard lock(log_->mu);
    ++log_->closed;
    return Ok();
  }

 private:
  std::shared_ptr<Log> log_;
};

class FakeTransfer final : public TransferService {
 public:
  void SetAuto(bool on) override {
    std::lock_guard lock(mu);
    autoOn = on;
  }
  Result<void> Listen(const std::string& address) override {
    std::lock_guard lock(mu);
    listens.push_back(address);
    if (failListen) return Fail("文件快传无法监听 " + address + ":47321：address in use");
    listening = true;
    return Ok();
  }
  void Close() override {
    std::lock_guard lock(mu);
    listening = false;
    ++closes;
  }
  std::vector<TransferItem> Items() const override {
    std::lock_guard lock(mu);
    return items;
  }
  void HandleSend(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* body) override {
    std::string text;
    if (body != nullptr) {
      (*body)([&](const char* d, size_t n) {
        text.append(d, n);
        return true;
      });
    }
    res.status = 200;
    res.set_content("send " + req.method + " " + std::to_string(text.size()) + "\n",
                    "application/json; charset=utf-8");
  }
  void HandleRespond(std::string_view body, httplib::Response& res) override {
    res.status = 200;
    res.set_content("respond " + std::string(body) + "\n", "application/json; charset=utf-8");
  }
  void HandleCancel(std::string_view body, httplib::Response& res) override {
    res.status = 200;
    res.set_content("cancel " + std::string(body) + "\n", "application/json; charset=utf-8");
  }

  mutable std::mutex mu;
  bool autoOn = false;
  bool listening = false;
  bool failListen = false;
  int closes = 0;
  std::vector<std::string> listens;
  std::vector<TransferItem> items;
};

// A scripted control client and tunnel. Every call is recorded in events
// ("join", "apply", "down", ...) in the order it happened.
class FakeBackend {
 public:
  FakeBackend();

  RuntimeBackend Hooks();

  // Scripted outcomes.
  std::function<Result<JoinView>(const JoinRequest&)> onJoin;
  std::function<UpReply(const ApplyGate&)> onUp;
  Result<NetworkState> state = Fail("open state.json: No such file or directory");
  Result<std::string> inviteCode = std::string("INV-1");
  std::function<void()> duringInvite;  // runs inside the invite call when set

  // Recorded.
  std::vector<std::string> Events() const;
  std::vector<JoinRequest> Joins() const;
  int Count(const std::string& event) const;
  // Blocks until event has been recorded n times.
  void WaitCount(const std::string& event, int n) const;
  void Record(const std::string& event);

  std::shared_ptr<FakeDNS::Log> dns = std::make_shared<FakeDNS::Log>();
  std::shared_ptr<FakeTransfer> transfer;  // handed out by newTransfer when set
  TunnelTraffic traffic{1234, 567};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<JoinRequest> joins_;
};

// A joined device with one peer, and an up that applies through the gate.
JoinView SampleJoin(const std::string& ip = "100.64.0.2");
UpReply AppliedUp(const ApplyGate& gate, FakeBackend& backend, const std::string& ip = "100.64.0.2");

// A fresh directory under /tmp, removed with the object.
RuntimeConfig TestConfig(const std::string& dir, FakeBackend& backend, const Clock* clock);

}  // namespace quenby::testing
