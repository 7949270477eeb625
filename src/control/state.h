// The device's memory between registrations: state.json in the state
// directory. Written by the join and the re-sync only, both on the sync task.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "control/records.h"

namespace quenby {

struct LocalState {
  std::string DeviceID;
  std::string Name;
  std::string PrivateKey;
  std::string PublicKey;
  std::string VirtualIP;
  std::string ControlURL;
  std::string SetupKey;     // setup-key mode only
  std::string Username;     // account mode only
  std::string DisplayName;  // account mode only
  std::string Token;        // account mode only
  std::string RelayURL;
  std::string CIDR;
  int ListenPort = 0;  // 0 is never stored: load and save make it 51820
  std::vector<std::string> Endpoints;
  std::string NetworkID;
  std::string NetworkName;
  std::string NetworkRole;
  bool NetworkPersonal = false;
  std::string UseExit;  // ID of the peer used as exit node
  bool ProvideExit = false;
  std::vector<std::string> Advertise;
  bool MagicDNS = false;

  // The re-sync request: token (or setup key), identity, endpoints and offers.
  RegisterRequest SyncRequest() const;

  static const json::Table<LocalState>& JsonTable();
};

// $TARVIK_STATE_DIR unchanged, else $HOME/.tarvik, else ".tarvik".
std::string DefaultStateDir();
std::string StatePath(const std::string& dir);

// Read and decode errors come back unchanged; a missing file is one of them.
Result<LocalState> LoadState(const std::string& dir);
// Creates dir (0700) when missing and replaces state.json (0600) atomically.
// Turns a ListenPort of 0 into 51820 in the caller's record.
Result<void> SaveState(const std::string& dir, LocalState& state);
// The exact bytes SaveState writes.
std::string EncodeState(const LocalState& state);

// $TARVIK_LISTEN_PORT when it is a decimal integer above 0, else 51820.
int EnvListenPort();

}  // namespace quenby
