// A one-shot HTTP exchange on libcurl. Each call uses its own handle: nothing
// is shared between calls.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quenby {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Covers connecting, TLS, sending, redirects and reading the body.
  std::chrono::milliseconds timeout{15000};
  // Bytes of the reply body kept; the rest is not read.
  size_t maxBody = 16 << 20;
};

struct HttpResponse {
  long status = 0;
  std::string statusLine;  // "502 Bad Gateway": code, space, reason phrase
  std::string body;
};

// Fails only at the transport level (resolution, connection, TLS, time-out);
// any HTTP status is a response. HTTPS is verified against the system's CAs.
Result<HttpResponse> HttpDo(const HttpRequest& request);

}  // namespace quenby
