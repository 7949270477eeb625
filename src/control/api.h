// Client of the control server: JSON POSTs below one base URL.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "control/http.h"
#include "control/records.h"

namespace quenby {

// The control server the service registers with and asks for invite codes.
inline constexpr std::chrono::milliseconds kAPITimeout{15000};

struct API {
  std::string BaseURL;  // paths are appended as they are
  HTTPClient HTTP;

  // To /api/v1/accounts/register when CreateAccount is set, else to
  // /api/v1/devices/register.
  Result<RegisterResponse> Register(const RegisterRequest& req) const;
  Result<InviteResponse> CreateInvite(const std::string& token) const;

  // One exchange: a 2xx reply is decoded into out; any other reply becomes an
  // error whose text is the server's "error" value as sent, or the status
  // line and the trimmed body ("502 Bad Gateway: <html>...").
  template <class Body, class Out>
  Result<void> postJSON(std::string_view path, const Body& body, Out& out) const {
    return postEncoded(path, json::Encode(body),
                       [&out](std::string_view text) { return json::DecodeInto(text, out); });
  }

 private:
  Result<void> postEncoded(std::string_view path, const std::string& body,
                           const std::function<Result<void>(std::string_view)>& decode) const;
};

// A fresh client; every call makes its own and drops it afterwards.
API NewAPI(std::string baseURL, std::chrono::milliseconds timeout = kAPITimeout);

// The trimmed flag, else $TARVIK_CONTROL_URL, else http://127.0.0.1:8080;
// without trailing slashes.
std::string MustControlURL(std::string_view flag);

// The control server this device signs in to and asks for invites:
// $TARVIK_CONTROL_URL, else the local quenby-control on 127.0.0.1:8080.
inline std::string DefaultControlURL() { return MustControlURL(""); }

}  // namespace quenby
