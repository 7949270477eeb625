/*
 * Performs one HTTP exchange on a libcurl easy handle. HTTPDo configures the handle once, then
 * loops over redirect hops itself, giving each hop whatever remains of a single deadline. The
 * OnHeader and OnBody callbacks fill a Leg that is reset for each hop and each new status line,
 * and the final Leg becomes the HTTPReply. Transport failures before the final headers become
 * errors prefixed with the method and URL; failures after them travel in ReadError.
 */
#include "control/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace quenby {
namespace {

void InitCurl() {
  // curl_global_init must run once before other curl use and not concurrently, so call_once guards
  // it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Used only to rebuild a status line for protocols that send no reason phrase. An unknown code
// gives an empty phrase, so 299 becomes "299 ".
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// What one leg of the exchange saw.
struct Leg {
  // Copied from HTTPClient::MaxBody and kept across Reset, so every hop has the same cap.
  size_t maxBody = 0;
  int code = 0;
  std::string status;        // status line after the protocol, as sent
  bool headersDone = false;  // the final (non-1xx) header block is complete
  std::string body;
  bool capped = false;

  // Clears everything the reply fills in, so a redirect or a 1xx does not leave its status or body
  // in the final reply.
  void Reset() {
    code = 0;
    status.clear();
    headersDone = false;
    body.clear();
    capped = false;
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* leg = static_cast<Leg*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new reply (or a 1xx before the real one) starts here.
    leg->Reset();
    // Trace: "HTTP/1.1 404 Not Found\r\n" gives proto "HTTP/1.1", status "404 Not Found" and code
    // 404. "HTTP/2 200" carries no phrase, so its status is rebuilt as "200 OK".
    std::string_view rest = line;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    size_t sp = rest.find(' ');
    std::string_view proto = rest.substr(0, sp);
    std::string_view status = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    int code = 0;
    // At most three leading digits are read; a status without digits leaves code 0.
    for (size_t i = 0; i < 3 && i < status.size() && status[i] >= '0' && status[i] <= '9'; ++i) {
      code = code * 10 + (status[i] - '0');
    }
    leg->code = code;
    if (proto.starts_with("HTTP/1")) {
      leg->status = std::string(status);
    } else {
      // HTTP/2 and later carry no reason phrase.
      leg->status = std::to_string(code) + " " + std::string(ReasonPhrase(code));
    }
  } else if ((line == "\r\n" || line == "\n") && leg->code >= 200) {
    // The blank line after a 1xx block is ignored because its code is below 200, so only the final
    // block marks the headers as done.
    leg->headersDone = true;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* leg = static_cast<Leg*>(user);
  size_t len = size * n;
  // This is the room left under the cap, never negative: maxBody 64 with 60 bytes stored gives 4.
  size_t room = leg->maxBody - std::min(leg->maxBody, leg->body.size());
  // Example: with room 4, a 10-byte chunk keeps 4 bytes. Returning 0, less than was offered, makes
  // curl abort with a write error.
  if (len > room) {
    leg->body.append(data, room);
    leg->capped = true;
    return 0;  // stops the transfer
  }
  leg->body.append(data, len);
  return len;
}

std::string MethodWord(const std::string& method) {
  // As the error texts of other clients put it: Post "url": ...
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    // Example: "POST" becomes "Post"; only ASCII capitals after the first character are lowered.
    w += i == 0 ? c : static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  }
  return w;
}

// Loopback is never sent through a proxy, whatever the environment says.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  // no_proxy is checked before NO_PROXY, and the first non-empty one is prepended, so the loopback
  // names stay in the list either way.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

bool IsFollowed(int code) {
  // Other 3xx codes, such as 300 or 304, end the exchange as a final reply.
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

Result<HTTPReply> HTTPDo(const HTTPClient& client, const std::string& method,
                         const std::string& url, const std::string* body,
                         const std::string& contentType) {
  InitCurl();
  auto transportError = [&](std::string_view detail) {
    return Fail(Format("%s \"%s\": %s", MethodWord(method), url, detail));
  };

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return transportError("cannot create HTTP client");
  CURL* c = curl.get();

  // No header of our own beyond the content type: curl's Accept and
  // Expect: 100-continue are switched off.
  curl_slist* raw = nullptr;
  if (!contentType.empty()) raw = curl_slist_append(raw, ("Content-Type: " + contentType).c_str());
  raw = curl_slist_append(raw, "Accept:");
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  Leg leg;
  leg.maxBody = client.MaxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string noProxy = NoProxyList();

  // Keeps curl from using signals for its time-outs, which matters when calls run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, under one deadline
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &leg);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &leg);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  // One deadline covers all hops: with Timeout 15000 ms and a first hop that took 9000 ms, the
  // next hop gets 6000 ms.
  const auto deadline = std::chrono::steady_clock::now() + client.Timeout;
  std::string currentURL = url;
  std::string currentMethod = method;
  bool sendBody = body != nullptr;
  constexpr int kMaxRedirects = 10;

  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return transportError("request timed out");

    leg.Reset();
    // Cleared so that a message from an earlier hop is not reported for this one.
    errbuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, currentURL.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (currentMethod == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (currentMethod == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // A POST called with a null body sends an empty body of length zero.
      static const std::string kNone;
      const std::string& data = sendBody ? *body : kNone;
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      // COPYPOSTFIELDS makes curl keep its own copy of the data for the transfer.
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, data.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    // An error after the final headers, such as the body cap or a time-out mid-body, still yields
    // a reply.
    if (rc != CURLE_OK && !leg.headersDone) return transportError(detail);

    char* next = nullptr;
    // With following off, curl still reports the Location target here. A followed code without
    // Location ends the exchange as a final reply.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (IsFollowed(leg.code) && next != nullptr) {
      // redirects counts the hops already followed, so the eleventh redirect fails after ten were
      // followed.
      if (redirects >= kMaxRedirects) {
        return transportError(Format("stopped after %d redirects", kMaxRedirects));
      }
      currentURL = next;
      // GET and HEAD are left as they are; any other method becomes GET and loses its body.
      if (leg.code == 301 || leg.code == 302 || leg.code == 303) {
        if (currentMethod != "GET" && currentMethod != "HEAD") {
          currentMethod = "GET";
          sendBody = false;
        }
      }
      continue;
    }

    HTTPReply reply;
    reply.StatusCode = leg.code;
    reply.Status = std::move(leg.status);
    reply.Body = std::move(leg.body);
    reply.Capped = leg.capped;
    // The cap takes priority over the curl write error it caused, so ReadError names the limit.
    if (leg.capped) {
      reply.ReadError = Error(Format("reply body larger than %d bytes", client.MaxBody));
    } else if (rc != CURLE_OK) {
      reply.ReadError = Error(detail);
    }
    return reply;
  }
}

}  // namespace quenby
