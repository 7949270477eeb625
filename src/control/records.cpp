/*
 * Binds each control-server record to its JSON keys through a per-type table of fields that
 * base/json's encoder and decoder read. Each JsonTable returns a function-local static, so the
 * table is built once on first use, with the language's thread-safe one-time initialisation, and
 * then shared. The key strings are the wire format the server and client exchange; renaming one
 * changes that format.
 */
#include "control/records.h"

namespace quenby {

using json::Field;
using json::kOmitEmpty;

// Only display_name carries kOmitEmpty; username is always listed.
const json::Table<Account>& Account::JsonTable() {
  static const json::Table<Account> t("Account", {
      Field("username", &Account::Username),
      Field("display_name", &Account::DisplayName, kOmitEmpty),
  });
  return t;
}

// Role, id, name and personal carry no kOmitEmpty; only current does.
const json::Table<NetworkInfo>& NetworkInfo::JsonTable() {
  static const json::Table<NetworkInfo> t("NetworkInfo", {
      Field("id", &NetworkInfo::ID),
      Field("name", &NetworkInfo::Name),
      Field("role", &NetworkInfo::Role),
      Field("personal", &NetworkInfo::Personal),
      Field("current", &NetworkInfo::Current, kOmitEmpty),
  });
  return t;
}

// TokenHash has no entry in this table, so it never appears in this record's JSON in either
// direction. The first eight keys carry no kOmitEmpty flag.
const json::Table<Device>& Device::JsonTable() {
  static const json::Table<Device> t("Device", {
      Field("id", &Device::ID),
      Field("name", &Device::Name),
      Field("public_key", &Device::PublicKey),
      Field("virtual_ip", &Device::VirtualIP),
      Field("endpoints", &Device::Endpoints),
      Field("relay_hint", &Device::RelayHint),
      Field("last_seen_at", &Device::LastSeenAt),
      Field("created_at", &Device::CreatedAt),
      Field("owner", &Device::Owner, kOmitEmpty),
      Field("display_name", &Device::DisplayName, kOmitEmpty),
      Field("network_id", &Device::NetworkID, kOmitEmpty),
      Field("exit_node", &Device::ExitNode, kOmitEmpty),
      Field("routes", &Device::Routes, kOmitEmpty),
  });
  return t;
}

// The keys follow Device's, except that owner becomes account and there is no created_at or
// network_id.
const json::Table<Peer>& Peer::JsonTable() {
  static const json::Table<Peer> t("Peer", {
      Field("id", &Peer::ID),
      Field("name", &Peer::Name),
      Field("public_key", &Peer::PublicKey),
      Field("virtual_ip", &Peer::VirtualIP),
      Field("endpoints", &Peer::Endpoints),
      Field("relay_hint", &Peer::RelayHint),
      Field("last_seen_at", &Peer::LastSeenAt, kOmitEmpty),  // a time is always written
      Field("account", &Peer::Account, kOmitEmpty),
      Field("display_name", &Peer::DisplayName, kOmitEmpty),
      Field("exit_node", &Peer::ExitNode, kOmitEmpty),
      Field("routes", &Peer::Routes, kOmitEmpty),
  });
  return t;
}

// Only name and public_key lack kOmitEmpty, so one record can serve both a first join and a
// re-sync. SyncRequest fills token or setup_key, never both, and sets exit_node_set and routes_set
// to true. Those flags travel beside exit_node and advertised_routes, whose false or empty values
// carry kOmitEmpty.
const json::Table<RegisterRequest>& RegisterRequest::JsonTable() {
  using R = RegisterRequest;
  static const json::Table<R> t("RegisterRequest", {
      Field("setup_key", &R::SetupKey, kOmitEmpty),
      Field("username", &R::Username, kOmitEmpty),
      Field("password", &R::Password, kOmitEmpty),
      Field("create_account", &R::CreateAccount, kOmitEmpty),
      Field("token", &R::Token, kOmitEmpty),
      Field("name", &R::Name),
      Field("public_key", &R::PublicKey),
      Field("endpoints", &R::Endpoints, kOmitEmpty),
      Field("device_id", &R::DeviceID, kOmitEmpty),
      Field("invite_code", &R::InviteCode, kOmitEmpty),
      Field("network_id", &R::NetworkID, kOmitEmpty),
      Field("use_personal", &R::UsePersonal, kOmitEmpty),
      Field("exit_node_set", &R::ExitNodeSet, kOmitEmpty),
      Field("exit_node", &R::ExitNode, kOmitEmpty),
      Field("routes_set", &R::RoutesSet, kOmitEmpty),
      Field("advertised_routes", &R::AdvertisedRoutes, kOmitEmpty),
  });
  return t;
}

// device, peers, relay and cidr carry no kOmitEmpty. user and network map onto std::optional
// members. Up takes from the reply the device's virtual IP, the relay, a non-empty token, a user
// with a username, and the network.
const json::Table<RegisterResponse>& RegisterResponse::JsonTable() {
  using R = RegisterResponse;
  static const json::Table<R> t("RegisterResponse", {
      Field("device", &R::Device),
      Field("peers", &R::Peers),
      Field("relay", &R::Relay),
      Field("cidr", &R::CIDR),
      Field("token", &R::Token, kOmitEmpty),
      Field("user", &R::User, kOmitEmpty),
      Field("network", &R::Network, kOmitEmpty),
      Field("networks", &R::Networks, kOmitEmpty),
  });
  return t;
}

// The invite exchange sends the stored token and gets back a code plus an optional network.
const json::Table<InviteRequest>& InviteRequest::JsonTable() {
  static const json::Table<InviteRequest> t("InviteRequest", {
      Field("token", &InviteRequest::Token),
  });
  return t;
}

const json::Table<InviteResponse>& InviteResponse::JsonTable() {
  static const json::Table<InviteResponse> t("InviteResponse", {
      Field("invite_code", &InviteResponse::InviteCode),
      Field("network", &InviteResponse::Network),
  });
  return t;
}

// Up and Join read this record only as the message of a failed call.
const json::Table<ErrorBody>& ErrorBody::JsonTable() {
  static const json::Table<ErrorBody> t("ErrorBody", {
      Field("error", &ErrorBody::Error),
  });
  return t;
}

}  // namespace quenby
