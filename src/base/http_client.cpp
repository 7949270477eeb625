/*
 * Performs one HTTP request on a fresh libcurl handle. An Exchange holds the response being built
 * and the body limit, and libcurl passes it to OnBody and OnHeader as data arrives. After the
 * transfer, HttpDo uses the curl code, the status and the truncation flag to decide whether the
 * result is a response or a transport failure.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/strings.h"

namespace quenby {
namespace {

struct Exchange {
  HttpResponse response;
  size_t maxBody;
  bool truncated = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // room never goes below zero because appends stop at maxBody. Returning less than n makes
  // libcurl end the transfer with CURLE_WRITE_ERROR, and truncated marks that stop as intended.
  size_t room = ex->maxBody - ex->response.body.size();
  if (n > room) {
    ex->response.body.append(data, room);
    ex->truncated = true;
    return 0;  // stop reading: the rest of the body is not wanted
  }
  ex->response.body.append(data, n);
  return n;
}

// Keeps the reason phrase of the last status line (redirects send several).
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // Takes everything after the first space: "HTTP/1.1 502 Bad Gateway\r\n" gives "502 Bad
      // Gateway".
      ex->response.statusLine = std::string(TrimSpace(line.substr(sp + 1)));
    }
  }
  return size * count;
}

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it a single time for all callers.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<HttpResponse> HttpDo(const HttpRequest& request) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("http: cannot create a client");
  CURL* h = curl.get();

  Exchange ex{{}, request.maxBody};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl adds "Expect: 100-continue" to larger POSTs; say nothing extra.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // NOSIGNAL stops libcurl from using signals for time-outs, which matters in a threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Only http and https are allowed, both for the first request and for every redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS points into request.body without copying it, and request outlives
    // curl_easy_perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // A body cut at maxBody is a deliberate stop, not a failure; a failure
  // while reading the body keeps what was read.
  bool gotStatus = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status) == CURLE_OK &&
                   ex.response.status != 0;
  bool bodyFailure = rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR ||
                     rc == CURLE_PARTIAL_FILE;
  // Example: a body longer than maxBody ends with CURLE_WRITE_ERROR, but a status was received and
  // truncated is set, so the partial body is returned.
  if (rc != CURLE_OK && !(gotStatus && (ex.truncated || bodyFailure))) {
    return Fail(Error(Format("%s %s: %s", request.method, request.url, curl_easy_strerror(rc))));
  }
  // Falls back to the bare number, such as "200", when no status line was seen.
  if (ex.response.statusLine.empty()) ex.response.statusLine = std::to_string(ex.response.status);
  return std::move(ex.response);
}

}  // namespace quenby
