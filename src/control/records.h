// The JSON records that a device and the control server exchange. The server
// (quenby-control) and the client share them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace quenby {

struct Account {
  std::string Username;
  std::string DisplayName;
  static const json::Table<Account>& JsonTable();
};

struct NetworkInfo {
  std::string ID;
  std::string Name;
  std::string Role;  // "owner" for the owning account; anything else is a member
  bool Personal = false;
  bool Current = false;
  static const json::Table<NetworkInfo>& JsonTable();
};

struct Device {
  std::string ID;
  std::string Name;
  std::string PublicKey;
  std::string VirtualIP;
  std::vector<std::string> Endpoints;
  std::string RelayHint;
  Time LastSeenAt;
  Time CreatedAt;
  std::string Owner;
  std::string DisplayName;
  std::string TokenHash;  // server side only: in no encoding
  std::string NetworkID;
  bool ExitNode = false;
  std::vector<std::string> Routes;
  static const json::Table<Device>& JsonTable();
};

struct Peer {
  std::string ID;
  std::string Name;
  std::string PublicKey;
  std::string VirtualIP;
  std::vector<std::string> Endpoints;
  std::string RelayHint;
  Time LastSeenAt;  // zero: joined and never seen
  std::string Account;
  std::string DisplayName;
  bool ExitNode = false;
  std::vector<std::string> Routes;
  static const json::Table<Peer>& JsonTable();
};

struct RegisterRequest {
  std::string SetupKey;
  std::string Username;
  std::string Password;
  bool CreateAccount = false;
  std::string Token;
  std::string Name;
  std::string PublicKey;
  std::vector<std::string> Endpoints;
  std::string DeviceID;
  std::string InviteCode;
  std::string NetworkID;
  bool UsePersonal = false;
  bool ExitNodeSet = false;
  bool ExitNode = false;
  bool RoutesSet = false;
  std::vector<std::string> AdvertisedRoutes;
  static const json::Table<RegisterRequest>& JsonTable();
};

struct RegisterResponse {
  quenby::Device Device;
  std::vector<Peer> Peers;
  std::string Relay;
  std::string CIDR;
  std::string Token;
  std::optional<quenby::Account> User;
  std::optional<NetworkInfo> Network;
  std::vector<NetworkInfo> Networks;
  static const json::Table<RegisterResponse>& JsonTable();
};

struct InviteRequest {
  std::string Token;
  static const json::Table<InviteRequest>& JsonTable();
};

struct InviteResponse {
  std::string InviteCode;
  std::optional<NetworkInfo> Network;
  static const json::Table<InviteResponse>& JsonTable();
};

// Body of every control-server reply with a status of 300 or above.
struct ErrorBody {
  std::string Error;
  static const json::Table<ErrorBody>& JsonTable();
};

}  // namespace quenby
