/*
 * Implements the control server client. Register and CreateInvite encode their request through
 * postJSON, and postEncoded sends one POST via HTTPDo and maps replies that are not 2xx to errors.
 */
#include "control/api.h"

#include <cstdlib>

#include "base/strings.h"

namespace quenby {

API NewAPI(std::string baseURL, std::chrono::milliseconds timeout) {
  API api;
  api.BaseURL = std::move(baseURL);
  api.HTTP.Timeout = timeout;
  return api;
}

std::string MustControlURL(std::string_view flag) {
  std::string url(TrimSpace(flag));
  if (url.empty()) {
    const char* env = std::getenv("TARVIK_CONTROL_URL");
    url = (env != nullptr && *env != '\0') ? env : "http://127.0.0.1:8080";
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

Result<void> API::postEncoded(std::string_view path, const std::string& body,
                              const std::function<Result<void>(std::string_view)>& decode) const {
  std::string url = BaseURL + std::string(path);
  auto reply = HTTPDo(HTTP, "POST", url, &body, "application/json");
  if (!reply) return Fail(reply.error());
  // A body that broke off is used as far as it came; decoding tells.
  if (reply->StatusCode < 300) return decode(reply->Body);

  // Only a body that decodes as ErrorBody with a non-blank Error is used as is. Anything else,
  // including undecodable JSON, falls through to the status-and-body text.
  if (auto e = json::Decode<ErrorBody>(reply->Body); e && !IsBlank(e->Error)) {
    return Fail(Error(e->Error));
  }
  return Fail(Error(Format("%s: %s", reply->Status, TrimSpace(reply->Body))));
}

Result<RegisterResponse> API::Register(const RegisterRequest& req) const {
  RegisterResponse resp;
  std::string_view path =
      req.CreateAccount ? "/api/v1/accounts/register" : "/api/v1/devices/register";
  // Any transport, status or decode error is passed on unchanged; resp is returned only after a
  // successful decode.
  if (auto r = postJSON(path, req, resp); !r) return Fail(r.error());
  return resp;
}

Result<InviteResponse> API::CreateInvite(const std::string& token) const {
  InviteResponse resp;
  if (auto r = postJSON("/api/v1/networks/invite", InviteRequest{token}, resp); !r) {
    return Fail(r.error());
  }
  return resp;
}

}  // namespace quenby
