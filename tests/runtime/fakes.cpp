/*
 * Builds the fake backend's hook table for runtime tests. Each RuntimeBackend lambda records an
 * event string under the backend's mutex, then returns whatever scripted field the test set
 * (onJoin, onUp, state, inviteCode, transfer, traffic), so tests can assert on call order. Record
 * wakes any WaitCount waiter through the condition variable. SampleJoin and AppliedUp build the
 * default one-peer replies, and AppliedUp records "apply" only if the runtime's gate runs its
 * step. TestConfig wires a backend and clock into a RuntimeConfig.
 */
#include "fakes.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>

namespace quenby::testing {
namespace {

// Local-time texts (log stamps, "seen") are checked in UTC.
struct UtcZone {
  // Setting TZ and calling tzset during static initialisation makes every local-time conversion in
  // the test binary render in UTC, so expected texts match on any host.
  UtcZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
} utcZone;

}  // namespace

FakeBackend::FakeBackend() {
  // By default both calls succeed. onUp captures this, so the backend must outlive any copy of
  // these hooks.
  onJoin = [](const JoinRequest&) -> Result<JoinView> { return SampleJoin(); };
  onUp = [this](const ApplyGate& gate) { return AppliedUp(gate, *this); };
}

RuntimeBackend FakeBackend::Hooks() {
  RuntimeBackend b;
  b.join = [this](const JoinRequest& req) -> Result<JoinView> {
    {
      std::lock_guard lock(mu_);
      // The request is stored before onJoin runs, so Joins() already shows it while a scripted
      // onJoin is still blocking.
      joins_.push_back(req);
    }
    Record("join");
    return onJoin(req);
  };
  // Returns whatever state holds at call time, so a test can swap it between requests; the default
  // is a failure.
  b.loadState = [this](const std::string&) -> Result<NetworkState> { return state; };
  b.up = [this](const std::string&, const ApplyGate& gate) {
    Record("up");
    return onUp(gate);
  };
  b.downFn = [this](const std::string& name) -> Result<void> {
    Record("down " + name);
    return Ok();
  };
  b.counters = [this] { return traffic; };
  b.newDNS = [this]() -> std::unique_ptr<MeshDNS> {
    {
      // The DNS counters are guarded by the log's own mutex, not mu_, because every FakeDNS shares
      // the log.
      std::lock_guard lock(dns->mu);
      ++dns->created;
    }
    return std::make_unique<FakeDNS>(dns);
  };
  b.createInvite = [this](const std::string& token) -> Result<std::string> {
    Record("invite " + token);
    // Runs after the event is recorded and before the code is returned, so a test can hold an
    // invite request open here.
    if (duringInvite) duringInvite();
    return inviteCode;
  };
  // newTransfer is installed only when transfer is already set at the time Hooks is called;
  // otherwise that hook stays empty.
  if (transfer) {
    b.newTransfer = [this](const std::string& inbox, AllowedFn) -> std::shared_ptr<TransferService> {
      Record("transfer " + inbox);
      return transfer;
    };
  }
  return b;
}

void FakeBackend::Record(const std::string& event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  // WaitCount re-checks the count under mu_ in its predicate, so notifying after the lock is
  // released loses no wake-up.
  cv_.notify_all();
}

std::vector<std::string> FakeBackend::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<JoinRequest> FakeBackend::Joins() const {
  std::lock_guard lock(mu_);
  return joins_;
}

int FakeBackend::Count(const std::string& event) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(events_.begin(), events_.end(), event));
}

void FakeBackend::WaitCount(const std::string& event, int n) const {
  std::unique_lock lock(mu_);
  // Re-checks on every Record and returns once the event occurs at least n times; there is no
  // timeout.
  cv_.wait(lock, [&] {
    return std::count(events_.begin(), events_.end(), event) >= n;
  });
}

JoinView SampleJoin(const std::string& ip) {
  JoinView out;
  out.State.VirtualIP = ip;
  out.State.Token = "tok";
  out.State.NetworkName = "家里";
  out.State.NetworkRole = "owner";
  out.State.NetworkPersonal = true;
  Peer p;
  p.ID = "dev-b";
  p.Name = "office";
  p.VirtualIP = "100.64.0.3";
  out.Peers.push_back(p);
  return out;
}

UpReply AppliedUp(const ApplyGate& gate, FakeBackend& backend, const std::string& ip) {
  UpReply reply;
  UpView result;
  result.State.VirtualIP = ip;
  result.State.NetworkName = "家里";
  result.State.NetworkRole = "owner";
  Peer p;
  p.ID = "dev-b";
  p.Name = "office";
  p.VirtualIP = "100.64.0.3";
  result.Peers.push_back(p);
  // The gate decides whether the apply step runs; its Result becomes Applied, and a failure's
  // error is copied into reply.error.
  Result<void> applied = gate([&]() -> Result<void> {
    backend.Record("apply");
    return Ok();
  });
  result.Applied = applied.has_value();
  if (!applied) reply.error = applied.error();
  reply.result = result;
  return reply;
}

RuntimeConfig TestConfig(const std::string& dir, FakeBackend& backend, const Clock* clock) {
  RuntimeConfig c;
  c.dir = dir;
  c.controlURL = "https://control.example";
  c.idleText = "还没有登录。填写网站的用户名和密码。不填邀请码就进入自己的网络。";
  c.defaultName = "Linux";
  c.byeText = "已退出。这台电脑不再保持在线。";
  c.version = "0.7.0";
  // Hooks captures the backend by pointer, so the backend must outlive the config and any runtime
  // built from it.
  c.backend = backend.Hooks();
  c.clock = clock;
  c.period = std::chrono::milliseconds(0);
  return c;
}

}  // namespace quenby::testing
