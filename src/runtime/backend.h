// What the runtime needs from the rest of the system, as small injectable
// functions and interfaces: the join and the tunnel plan of the control
// client, the tunnel's teardown and counters, the mesh DNS responder, the
// invite call and the file-transfer service. The Linux service wires the real
// ones in one place (runtime/linux.h); tests hand in fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/records.h"

namespace quenby {

inline constexpr char kTunnelName[] = "tarvik0";

// The part of the stored device state (state.json) that the runtime shows or
// uses.
struct NetworkState {
  std::string VirtualIP;
  std::string Token;
  std::string NetworkName;
  std::string NetworkRole;
  bool NetworkPersonal = false;
};

// The options of one join, taken from the account file.
struct JoinRequest {
  std::string StateDir;
  std::string Name;
  std::string Username;
  std::string Password;
  std::string InviteCode;
  bool UsePersonal = false;
  std::string UseExit;
  bool ProvideExit = false;
  std::vector<std::string> Advertise;
  bool MagicDNS = false;
  std::string ControlURL;
};

struct JoinView {
  NetworkState State;
  std::vector<Peer> Peers;
};

struct UpView {
  NetworkState State;
  std::vector<Peer> Peers;
  bool Applied = false;
};

// The tunnel plan answers with a result, an error, or both (when only the
// apply failed).
struct UpReply {
  std::optional<UpView> result;
  std::optional<Error> error;
};

// Runs an apply only while the sync that asked for it is still current (no
// logout or shutdown since it started), serialised with the teardown. The
// tunnel plan calls it with its apply step instead of applying directly; a
// refused apply fails with "logged out".
using ApplyGate = std::function<Result<void>(const std::function<Result<void>()>& apply)>;

struct TunnelTraffic {
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// The mesh DNS responder: New, Listen once, Set any number of times, Close.
class MeshDNS {
 public:
  virtual ~MeshDNS() = default;
  // Binds and serves; returns the bound address ("127.0.0.1:53").
  virtual Result<std::string> Listen() = 0;
  // Replaces the whole table: device name → address text (already checked to
  // parse as an IP address).
  virtual void Set(const std::map<std::string, std::string>& table) = 0;
  virtual Result<void> Close() = 0;
};

class TransferService;  // runtime/transfer.h

// Virtual address → device name of the current peers.
using AllowedFn = std::function<std::map<std::string, std::string>()>;

struct RuntimeBackend {
  // Registers with the control server and rewrites state.json.
  std::function<Result<JoinView>(const JoinRequest&)> join;
  // Loads state.json.
  std::function<Result<NetworkState>(const std::string& dir)> loadState;
  // Re-syncs, writes the quick-config file and applies through the gate.
  std::function<UpReply(const std::string& dir, const ApplyGate& gate)> up;
  // Tears the tunnel down; called with "tarvik0". May be absent.
  std::function<Result<void>(const std::string& name)> downFn;
  // Byte totals of the tunnel. Takes the tunnel lock: may be called with the
  // runtime's lock held, never the reverse.
  std::function<TunnelTraffic()> counters;
  std::function<std::unique_ptr<MeshDNS>()> newDNS;
  // Asks the default control server for an invite code of the token's network.
  std::function<Result<std::string>(const std::string& token)> createInvite;
  // Creates the file-transfer service; absent while there is none.
  std::function<std::shared_ptr<TransferService>(const std::string& inbox, AllowedFn allowed)>
      newTransfer;
};

}  // namespace quenby
