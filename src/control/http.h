// One HTTP exchange on libcurl, with the client rules every outside call of
// the control plane shares: one overall time-out for connection, TLS, every
// redirect and the body; certificates checked against the system's CA store;
// only http and https; a cap on the reply body.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

namespace quenby {

struct HTTPClient {
  std::chrono::milliseconds Timeout{15000};
  // Replies are read up to this many bytes; the rest is dropped as if the
  // connection had broken there, so a hostile server cannot fill our memory.
  size_t MaxBody = 16 << 20;
};

struct HTTPReply {
  int StatusCode = 0;
  std::string Status;  // "502 Bad Gateway": code and reason phrase
  std::string Body;    // as much as could be read
  // Reading the body failed (broken connection, time-out, cap reached);
  // Body holds what arrived before.
  std::optional<Error> ReadError;
  bool Capped = false;  // the body reached MaxBody; the rest was not read
};

// Sends one request; follows redirects like a browser-grade client (301, 302
// and 303 turn into GET, 307 and 308 repeat the request, at most 10). Fails
// only when no final reply arrived: name resolution, connection, TLS,
// time-out before the reply's headers, too many redirects.
Result<HTTPReply> HTTPDo(const HTTPClient& client, const std::string& method,
                         const std::string& url, const std::string* body,
                         const std::string& contentType);

}  // namespace quenby
