/*
 * Persists the device's LocalState as indented JSON in state.json under a state directory, and
 * builds the re-sync request from it. LoadState and SaveState both replace a ListenPort of 0 with
 * kFallbackPort, so code that receives a state from either never sees 0. The state directory and
 * the listen port can come from environment variables.
 */
#include "control/state.h"

#include <charconv>
#include <cstdlib>

#include "base/fs.h"

namespace quenby {

using json::Field;
using json::kOmitEmpty;

const json::Table<LocalState>& LocalState::JsonTable() {
  using S = LocalState;
  static const json::Table<S> t("LocalState", {
      Field("device_id", &S::DeviceID),
      Field("name", &S::Name),
      Field("private_key", &S::PrivateKey),
      Field("public_key", &S::PublicKey),
      Field("virtual_ip", &S::VirtualIP),
      Field("control_url", &S::ControlURL),
      Field("setup_key", &S::SetupKey, kOmitEmpty),
      Field("username", &S::Username, kOmitEmpty),
      Field("display_name", &S::DisplayName, kOmitEmpty),
      Field("token", &S::Token, kOmitEmpty),
      Field("relay_url", &S::RelayURL),
      Field("cidr", &S::CIDR),
      Field("listen_port", &S::ListenPort),
      Field("endpoints", &S::Endpoints, kOmitEmpty),
      Field("network_id", &S::NetworkID, kOmitEmpty),
      Field("network_name", &S::NetworkName, kOmitEmpty),
      Field("network_role", &S::NetworkRole, kOmitEmpty),
      Field("network_personal", &S::NetworkPersonal, kOmitEmpty),
      Field("use_exit", &S::UseExit, kOmitEmpty),
      Field("provide_exit", &S::ProvideExit, kOmitEmpty),
      Field("advertise", &S::Advertise, kOmitEmpty),
      Field("magic_dns", &S::MagicDNS, kOmitEmpty),
  });
  return t;
}

// Both Set flags are true, so every re-sync carries the current exit offer and advertised routes
// even when they are false or empty.
RegisterRequest LocalState::SyncRequest() const {
  RegisterRequest req;
  req.Name = Name;
  req.PublicKey = PublicKey;
  req.DeviceID = DeviceID;
  req.Endpoints = Endpoints;
  req.ExitNodeSet = true;
  req.ExitNode = ProvideExit;
  req.RoutesSet = true;
  req.AdvertisedRoutes = Advertise;
  // A stored token takes precedence. The setup key is sent only when there is no token, so at most
  // one credential goes out.
  if (!Token.empty()) {
    req.Token = Token;
  } else {
    req.SetupKey = SetupKey;
  }
  return req;
}

namespace {

// Port of the tunnel wherever none (or 0) is given.
constexpr int kFallbackPort = 51820;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// A set but empty TARVIK_STATE_DIR counts as unset. Without HOME the directory is relative to the
// working directory.
std::string DefaultStateDir() {
  if (std::string dir = Env("TARVIK_STATE_DIR"); !dir.empty()) return dir;
  std::string home = Env("HOME");
  if (home.empty()) return ".tarvik";
  return PathJoin(home, ".tarvik");
}

std::string StatePath(const std::string& dir) { return PathJoin(dir, "state.json"); }

Result<LocalState> LoadState(const std::string& dir) {
  auto text = ReadFile(StatePath(dir));
  if (!text) return Fail(text.error());
  auto st = json::Decode<LocalState>(*text);
  if (!st) return Fail(st.error());
  // A stored port of 0 becomes kFallbackPort here.
  if (st->ListenPort == 0) st->ListenPort = kFallbackPort;
  return st;
}

std::string EncodeState(const LocalState& state) {
  return json::Encode(state, {.indent = true, .escapeHTML = true});
}

// The directory is created first, because the atomic write needs it to exist.
Result<void> SaveState(const std::string& dir, LocalState& state) {
  if (auto r = MakeDirs(dir, 0700); !r) return r;
  // This changes the caller's record, so the caller holds the port that was written.
  if (state.ListenPort == 0) state.ListenPort = kFallbackPort;
  return WriteFileAtomic(StatePath(dir), EncodeState(state), 0600);
}

int EnvListenPort() {
  std::string v = Env("TARVIK_LISTEN_PORT");
  std::string_view digits = v;
  // A leading "+" is allowed, but not "+-5".
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // from_chars does not accept a leading '+', so the sign is stripped here. The digit check
    // stops "+-5" from reaching from_chars as "-5"; "+" alone also falls back.
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') return kFallbackPort;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // An unset or empty variable, trailing text such as "80x", an int overflow, or a value of 0 or
  // below all give kFallbackPort. "+443" gives 443.
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0) {
    return kFallbackPort;
  }
  return port;
}

}  // namespace quenby
