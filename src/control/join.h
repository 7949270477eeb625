// Registering this device with the control server and recording the outcome
// in state.json.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/endpoint.h"
#include "control/records.h"
#include "control/state.h"

namespace quenby {

struct JoinOptions {
  std::string StateDir;    // empty: DefaultStateDir()
  std::string Name;        // required; sent and compared as given
  std::string SetupKey;    // setup-key mode
  std::string Username;    // trimmed; not blank selects account mode
  std::string Password;    // required in account mode; sent as typed
  bool CreateAccount = false;
  std::string ControlURL;  // through MustControlURL
  int ListenPort = 0;      // below 1: EnvListenPort()
  std::string InviteCode;  // trimmed; blank is not sent
  std::string NetworkID;   // trimmed; blank is not sent
  bool UsePersonal = false;
  std::string UseExit;     // stored for the tunnel plan only
  bool ProvideExit = false;
  std::vector<std::string> Advertise;
  bool MagicDNS = false;   // stored only
  DiscoverFunc Discover;   // empty: DiscoverEndpoints
};

struct JoinResult {
  LocalState State;  // as saved
  std::vector<Peer> Peers;
  bool ReusedKey = false;  // the successful registration used the stored identity
  std::vector<NetworkInfo> Networks;
};

// Registers (reusing the stored identity when it still belongs to this
// account or setup-key device) and replaces state.json. On error state.json
// is left as it was.
Result<JoinResult> Join(const JoinOptions& options);

// Copies the network's id, name, role and personal flag into the state when
// there is a network.
void applyNetwork(LocalState& state, const std::optional<NetworkInfo>& network);

}  // namespace quenby
