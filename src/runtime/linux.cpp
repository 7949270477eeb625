/*
 * Wires the Linux implementations into the runtime's backend: control-client join, state loading
 * and tunnel plan, userspace tunnel teardown and counters, the mesh DNS server and invite
 * creation. Each lambda converts between the control client's types and the runtime's views. The
 * panel entry builds that runtime and serves it after a stale-tunnel cleanup.
 */
#include "runtime/linux.h"

#include "control/api.h"
#include "control/join.h"
#include "control/state.h"
#include "control/up.h"
#include "meshdns/dns.h"
#include "runtime/page.h"
#include "runtime/panel.h"
#include "runtime/runtime.h"
#include "tunnel/userspace.h"

namespace quenby {
namespace {

NetworkState ViewOf(const LocalState& s) {
  NetworkState n;
  n.VirtualIP = s.VirtualIP;
  n.Token = s.Token;
  n.NetworkName = s.NetworkName;
  n.NetworkRole = s.NetworkRole;
  n.NetworkPersonal = s.NetworkPersonal;
  return n;
}

class LinuxDNS final : public MeshDNS {
 public:
  LinuxDNS() : server_(meshdns::Server::New()) {}
  Result<std::string> Listen() override { return server_->Listen(); }
  // Address text that ParseIP rejects is dropped here; Server::Set then drops the entries that are
  // not IPv4.
  void Set(const std::map<std::string, std::string>& table) override {
    meshdns::Table t;
    for (const auto& [name, ip] : table) {
      if (auto parsed = meshdns::ParseIP(ip)) t[name] = *parsed;
    }
    server_->Set(t);
  }
  Result<void> Close() override { return server_->Close(); }

 private:
  std::unique_ptr<meshdns::Server> server_;
};

RuntimeBackend LinuxBackend(const std::string& controlURL) {
  RuntimeBackend b;
  // Copies the request field by field into the control client's options; a join error is passed
  // through unchanged.
  b.join = [](const JoinRequest& req) -> Result<JoinView> {
    JoinOptions o;
    o.StateDir = req.StateDir;
    o.Name = req.Name;
    o.Username = req.Username;
    o.Password = req.Password;
    o.ControlURL = req.ControlURL;
    o.InviteCode = req.InviteCode;
    o.UsePersonal = req.UsePersonal;
    o.UseExit = req.UseExit;
    o.ProvideExit = req.ProvideExit;
    o.Advertise = req.Advertise;
    o.MagicDNS = req.MagicDNS;
    auto joined = Join(o);
    if (!joined) return Fail(joined.error());
    return JoinView{ViewOf(joined->State), std::move(joined->Peers)};
  };
  b.loadState = [](const std::string& dir) -> Result<NetworkState> {
    auto state = LoadState(dir);
    if (!state) return Fail(state.error());
    return ViewOf(*state);
  };
  b.up = [](const std::string& dir, const ApplyGate& gate) {
    // The apply step is wrapped in the runtime's gate, so ApplyUserspace runs only when the gate
    // lets it.
    UpOutcome outcome = Up(dir, false, {}, [&gate](const InterfaceConfig& cfg) {
      return gate([&cfg] { return ApplyUserspace(cfg); });
    });
    UpReply reply;
    if (outcome.Result) {
      reply.result = UpView{ViewOf(outcome.Result->State), std::move(outcome.Result->Peers),
                            outcome.Result->Applied};
    }
    // The error is copied even when a result exists, so a failed apply reports both.
    reply.error = std::move(outcome.Err);
    return reply;
  };
  b.downFn = [](const std::string& name) { return TeardownUserspace(name); };
  b.counters = [] {
    Traffic t = TunnelCounters();
    return TunnelTraffic{t.rx, t.tx};
  };
  // Each call makes a fresh server that is not yet listening; the runtime calls Listen on it.
  b.newDNS = []() -> std::unique_ptr<MeshDNS> { return std::make_unique<LinuxDNS>(); };
  // controlURL is captured by value because the lambda outlives this function's argument. Each
  // call opens a new API client with kAPITimeout.
  b.createInvite = [controlURL](const std::string& token) -> Result<std::string> {
    auto invite = NewAPI(controlURL, kAPITimeout).CreateInvite(token);
    if (!invite) return Fail(invite.error());
    return invite->InviteCode;
  };
  // No file-transfer service in this build: "transfers" stays null and
  // /api/send answers 503.
  return b;
}

}  // namespace

std::unique_ptr<fnosRuntime> NewLinuxRuntime(const std::string& dir,
                                             const std::string& controlURL) {
  RuntimeConfig c;
  c.dir = dir;
  c.controlURL = controlURL;
  c.idleText = kLinuxIdleText;
  c.defaultName = kLinuxDefaultName;
  c.byeText = kLinuxByeText;
  c.version = kLinuxVersion;
  c.backend = LinuxBackend(controlURL);
  return std::make_unique<fnosRuntime>(std::move(c));
}

int ServeLinuxPanel(const std::string& dir, const std::string& address,
                    const std::string& controlURL) {
  // The runtime lives in this scope for as long as servePanel runs, which holds only a reference
  // to it.
  auto runtime = NewLinuxRuntime(dir, controlURL);
  PanelOptions options;
  // A killed service may have left its engine holding the TUN and its NAT
  // rules in place; the first apply must start from a clean host.
  options.beforeLoop = [] { CleanupStaleTunnel(kTunnelName); };
  return servePanel(dir, address, *runtime, panelPage(), options);
}

}  // namespace quenby
