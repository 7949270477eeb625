// The local management panel: the embedded page and the JSON API on the
// loopback address, the sync loop beside it, and the service's lifetime
// (SIGINT or SIGTERM → the listener closes, requests get a grace period, the
// tunnel comes down).
//
// The panel has no login. Because a web page in the user's browser can still
// reach loopback (DNS rebinding, cross-site form posts), every request must
// name the panel itself as Host ("127.0.0.1:<port>" or "localhost:<port>"),
// and a request with another Origin or with Sec-Fetch-Site "cross-site" is
// refused with 403.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quenby {

class fnosRuntime;

inline constexpr char kPanelAddress[] = "127.0.0.1:18720";
inline constexpr size_t kPanelBodyLimit = 65536;

struct PanelOptions {
  // Catch SIGINT and SIGTERM as the stop request while serving.
  bool catchSignals = true;
  // A further way to ask for the stop (tests, embedding).
  std::stop_token stop;
  // Called once the listener is bound, with the bound "host:port" (useful
  // with port 0).
  std::function<void(const std::string& address)> onListening;
  // Runs once the port is ours, before the first sync: the place to clear
  // what a killed service left behind. A process that cannot bind (another
  // service holds the port) never runs it, so it never disturbs a live one.
  std::function<void()> beforeLoop;
  // Run the sync loop beside the server.
  bool runLoop = true;
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  // How long requests in progress may run on after the stop before the
  // tunnel is torn down.
  std::chrono::milliseconds grace{3000};
};

// Serves the panel on address ("127.0.0.1:18720"; port 0 picks a free port)
// until the stop request; returns 0 after a stop, 1 when the address cannot
// be bound or serving fails.
int servePanel(const std::string& dir, const std::string& address, fnosRuntime& runtime,
               std::string_view page, const PanelOptions& options = {});

// Whether a request with these headers may use the panel bound to port.
// Empty texts stand for absent headers.
bool panelRequestAllowed(std::string_view host, std::string_view origin,
                         std::string_view secFetchSite, int port);

// A JSON reply: 200, "application/json; charset=utf-8", no HTML escaping,
// one final newline.
template <class T>
void writeJSON(httplib::Response& res, const T& value) {
  res.status = 200;
  res.set_content(json::Encode(value, {.indent = false, .escapeHTML = false}) + "\n",
                  "application/json; charset=utf-8");
}

// A plain-text error reply: the message and a newline.
void writeError(httplib::Response& res, int status, std::string_view message);

}  // namespace quenby
