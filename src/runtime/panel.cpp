/*
 * Serves the local panel with an httplib server. A pre-routing check refuses any request not
 * addressed to the loopback panel. Every other request reaches Panel::Dispatch, which picks a
 * route by exact path and otherwise falls back to the page. Routes that change settings edit the
 * stored account under the account store's lock and then poke the runtime, so its sync loop
 * applies the change. servePanel binds the port first, then starts the sync loop and a shutdown
 * thread. A stop request closes the listener, lets requests in progress finish within the grace
 * period and shuts the runtime down before the loop is joined.
 */
#include "runtime/panel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/strings.h"
#include "runtime/account.h"
#include "runtime/panel_records.h"
#include "runtime/runtime.h"
#include "runtime/transfer.h"

namespace quenby {
namespace {

// Reply body {"ok":true} for routes whose success carries no data.
struct OkReply {
  bool Ok = true;
  static const json::Table<OkReply>& JsonTable() {
    static const json::Table<OkReply> t("OkReply", {json::Field("ok", &OkReply::Ok)});
    return t;
  }
};

// Body of /api/transfer/auto; a body that cannot be decoded is treated as a request to disable.
struct AutoRequest {
  bool Enabled = false;
  static const json::Table<AutoRequest>& JsonTable() {
    static const json::Table<AutoRequest> t("AutoRequest",
                                            {json::Field("enabled", &AutoRequest::Enabled)});
    return t;
  }
};

// A request body read at most once, cut at the panel's limit; the rest is
// drained so the connection stays in step. A multipart body is drained as
// such (the JSON routes could not decode it anyway) and reads as empty.
class Body {
 public:
  // Holds a reference to the request, so a Body must not outlive the handler call; reader is null
  // for GET and OPTIONS, and then the text stays empty.
  Body(const httplib::Request& req, const httplib::ContentReader* reader)
      : req_(req), reader_(reader) {}

  // Only the first call reads: later calls, and calls after Take, return the cached text. Each
  // chunk's callback returns true, so the reader keeps going and the whole body is consumed even
  // past the limit.
  std::string_view Text() {
    if (read_) return text_;
    read_ = true;
    if (reader_ == nullptr) return text_;
    if (req_.is_multipart_form_data()) {
      (*reader_)([](const httplib::MultipartFormData&) { return true; },
                 [](const char*, size_t) { return true; });
      return text_;
    }
    (*reader_)([this](const char* data, size_t n) {
      // Example with a limit of 65536: for a 70000-byte body, chunks fill text_ to 65536, after
      // which room is 0 and the remaining 3464 bytes are read and dropped. The min keeps the
      // subtraction from wrapping.
      size_t room = kPanelBodyLimit - std::min(kPanelBodyLimit, text_.size());
      text_.append(data, std::min(n, room));
      return true;
    });
    return text_;
  }
  // The handler reads the body itself.
  const httplib::ContentReader* Take() {
    read_ = true;
    return reader_;
  }

 private:
  const httplib::Request& req_;
  const httplib::ContentReader* reader_;
  bool read_ = false;
  std::string text_;
};

// Compares the whole value, ignoring ASCII case, with "host:port". For port 18720,
// "LOCALHOST:18720" matches, but "localhost" without a port and "localhost:18721" do not. For an
// Origin, the host passed in includes the scheme.
bool HostIs(std::string_view value, std::string_view host, int port) {
  std::string want = std::string(host) + ":" + std::to_string(port);
  return AsciiEqualFold(value, want);
}

// The stop request from SIGINT and SIGTERM. A signal handler can only write a
// byte into a pipe, so the pipe is process-wide; one catcher at a time.
std::atomic<int> gSignalPipe{-1};

// Does only an atomic load and a one-byte write, and restores errno so the interrupted code sees
// its own value. On a full non-blocking pipe the byte is dropped, which is harmless because one
// pending byte already wakes the watcher.
void OnStopSignal(int) {
  int saved = errno;
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    char c = 1;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

// Uses two pipes: the signal pipe carries bytes from the handler to the watcher thread, and the
// quit pipe wakes the watcher when the catcher is destroyed. If either pipe fails, or another
// catcher already owns gSignalPipe, no handler is installed and the destructor does nothing.
class StopSignals {
 public:
  explicit StopSignals(std::stop_source stop) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    quitRead_.reset(fds[0]);
    quitWrite_.reset(fds[1]);
    int expected = -1;
    // Claims the process-wide slot only if it is empty, so a second catcher leaves signal handling
    // to the first.
    if (!gSignalPipe.compare_exchange_strong(expected, write_.get())) return;
    struct sigaction sa{};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted in other threads resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
    watcher_ = std::thread([this, stop]() mutable {
      pollfd p[2] = {{read_.get(), POLLIN, 0}, {quitRead_.get(), POLLIN, 0}};
      for (;;) {
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Quit is checked before draining so the destructor's join never waits on a pending signal
        // byte.
        if (p[1].revents != 0) return;
        char buf[64];
        // Later signals are caught without effect until the catcher goes.
        while (::read(read_.get(), buf, sizeof buf) > 0) {
        }
        // request_stop is idempotent, so repeated signals only drain bytes.
        stop.request_stop();
      }
    });
  }

  // Restores the old handlers and clears gSignalPipe before waking the watcher, so a late signal
  // writes nowhere. The pipe descriptors close after the body, once the watcher is joined.
  ~StopSignals() {
    if (!installed_) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    gSignalPipe.store(-1);
    char c = 1;
    (void)!::write(quitWrite_.get(), &c, 1);
    watcher_.join();
  }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  UniqueFd read_, write_, quitRead_, quitWrite_;
  struct sigaction oldInt_{}, oldTerm_{};
  bool installed_ = false;
  std::thread watcher_;
};

bool SplitHostPort(const std::string& address, std::string& host, int& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  std::string_view digits(address.data() + colon + 1, address.size() - colon - 1);
  if (digits.empty()) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && port >= 0 && port <= 65535;
}

// httplib reports only that a bind failed; a second bind of the same address
// recovers the cause for the message.
Error BindError(const std::string& host, int port, const std::string& address) {
  std::string context = "listen tcp " + address + ": bind";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return Error("listen tcp " + address + ": bad address");
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::FromErrno(context, errno);
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Error::FromErrno(context, errno);
  }
  return Error(context + ": failed");
}

// Routes one server's requests to the runtime. page_ is a view whose storage the caller keeps
// alive. port_ feeds the Host check and is set after binding, before serving starts.
class Panel {
 public:
  Panel(fnosRuntime& rt, std::string_view page) : rt_(rt), page_(page) {}

  void setPort(int port) { port_ = port; }
  void setStopping() { stopping_.store(true); }

  // Waits until no request is in progress or the deadline passes.
  void WaitIdle(std::chrono::steady_clock::time_point deadline) {
    // Returns at the deadline even with requests still running; a request that starts after this
    // returns is not waited for.
    std::unique_lock lock(inFlightMu_);
    inFlightCv_.wait_until(lock, deadline, [this] { return inFlight_ == 0; });
  }

  void Mount(httplib::Server& server) {
    // Runs before any route, so a refused request never reaches Dispatch and its body is not read
    // by a panel handler.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (panelRequestAllowed(req.get_header_value("Host"), req.get_header_value("Origin"),
                              req.get_header_value("Sec-Fetch-Site"), port_)) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      writeError(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // Replaces only an empty 404 from httplib itself; 404s written by Page already carry a body.
      if (res.status == 404 && res.body.empty()) writeError(res, 404, "404 page not found");
    });
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      Dispatch(req, res, nullptr);
    };
    auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { Dispatch(req, res, &reader); };
    // Every path is registered with ".*" for each method so Dispatch sees them all; only the
    // methods that may carry a body get a reader.
    server.Get(".*", plain);
    server.Options(".*", plain);
    server.Post(".*", withBody);
    server.Put(".*", withBody);
    server.Patch(".*", withBody);
    server.Delete(".*", withBody);
  }

 private:
  using Route = void (Panel::*)(const httplib::Request&, httplib::Response&, Body&);

  // Counts a request for WaitIdle; the notify comes after the decrement is visible so a waiter
  // rechecking the count sees zero.
  struct InFlight {
    explicit InFlight(Panel& p) : p(p) {
      std::lock_guard lock(p.inFlightMu_);
      ++p.inFlight_;
    }
    ~InFlight() {
      {
        std::lock_guard lock(p.inFlightMu_);
        --p.inFlight_;
      }
      p.inFlightCv_.notify_all();
    }
    Panel& p;
  };

  void Dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
    InFlight guard(*this);
    Body body(req, reader);
    // Exact paths; everything else falls to the page route.
    static const std::map<std::string_view, Route> kRoutes = {
        {"/api/status", &Panel::Status},
        {"/api/login", &Panel::Login},
        {"/api/invite", &Panel::Invite},
        {"/api/personal", &Panel::Personal},
        {"/api/features", &Panel::Features},
        {"/api/send", &Panel::Send},
        {"/api/transfer/respond", &Panel::Respond},
        {"/api/transfer/cancel", &Panel::Cancel},
        {"/api/transfer/auto", &Panel::Auto},
        {"/api/logout", &Panel::Logout},
    };
    // Exact match: "/api/status/" with a trailing slash misses and falls to Page, which answers
    // 404.
    auto it = kRoutes.find(req.path);
    Route route = it == kRoutes.end() ? &Panel::Page : it->second;
    // Every route but the upload reads its body first: a body that breaks
    // off makes the server mark the reply 400, and the handler's own status
    // must come after that.
    if (route != &Panel::Send) (void)body.Text();
    (this->*route)(req, res, body);
    // After the stop, each reply closes its connection so keep-alive clients do not hold the
    // server open.
    if (stopping_.load()) res.set_header("Connection", "close");
  }

  // Status, Auto, Respond, Cancel and Send do not call this, so they accept any method that
  // reaches them.
  static bool IsPost(const httplib::Request& req) { return req.method == "POST"; }

  void Page(const httplib::Request& req, httplib::Response& res, Body&) {
    // Only "/" serves the page; every other unmatched path gets the plain-text 404.
    if (req.path != "/") return writeError(res, 404, "404 page not found");
    res.status = 200;
    res.set_content(std::string(page_), "text/html; charset=utf-8");
  }

  void Status(const httplib::Request&, httplib::Response& res, Body&) {
    writeJSON(res, rt_.snapshot());
  }

  // Decodes the whole account from the body and trims the invite code. Under the store's lock, the
  // stored feature switches overwrite the posted ones. With no stored account, the decoded values
  // are saved as posted. The poke makes the loop sync with the new credentials.
  void Login(const httplib::Request& req, httplib::Response& res, Body& body) {
    if (!IsPost(req)) return writeError(res, 405, "method");
    fnosAccount posted;
    if (!json::DecodeFirstInto(body.Text(), posted)) return writeError(res, 400, "请求无法识别");
    posted.InviteCode = std::string(TrimSpace(posted.InviteCode));
    auto saved = rt_.accounts().Update([&](AccountStore::Locked& file) {
      // A new login keeps the feature switches of the stored account.
      if (const auto& stored = file.stored()) {
        posted.MagicDNS = stored->MagicDNS;
        posted.ProvideExit = stored->ProvideExit;
        posted.UseExit = stored->UseExit;
        posted.Advertise = stored->Advertise;
        posted.AutoReceive = stored->AutoReceive;
      }
      return file.Save(posted);
    });
    if (!saved) return writeError(res, 400, saved.error().text());
    rt_.poke();
    writeJSON(res, OkReply{});
  }

  // Needs saved network state with a non-empty token; a backend without loadState or createInvite
  // counts as failure. A created code becomes the share code shown in status until a logout or a
  // personal-network switch clears it.
  void Invite(const httplib::Request& req, httplib::Response& res, Body&) {
    if (!IsPost(req)) return writeError(res, 405, "method");
    const RuntimeBackend& backend = rt_.backend();
    Result<NetworkState> state =
        backend.loadState ? backend.loadState(rt_.stateDir())
                          : Result<NetworkState>(Fail("no state"));
    if (!state || state->Token.empty()) return writeError(res, 400, "请先登录");
    Result<std::string> code = backend.createInvite
                                   ? backend.createInvite(state->Token)
                                   : Result<std::string>(Fail("invite unavailable"));
    // A create failure is reported as 502 with the human-readable text.
    if (!code) return writeError(res, 502, humanFnosErr(code.error()));
    rt_.setShareCode(*code);
    writeJSON(res, InviteReply{*code});
  }

  enum class Saved { kOk, kNoAccount, kFailed };

  // Load-modify-save of the stored account under the store's lock.
  template <class F>
  Saved ChangeAccount(F&& change) {
    return rt_.accounts().Update([&](AccountStore::Locked& file) {
      if (!file.stored()) return Saved::kNoAccount;
      fnosAccount account = *file.stored();
      change(account);
      return file.Save(account) ? Saved::kOk : Saved::kFailed;
    });
  }

  // Returns true once it has written the error reply, and the caller must return then. kNoAccount
  // maps to 400 and kFailed to 500.
  bool ReplyUnsaved(httplib::Response& res, Saved saved) {
    if (saved == Saved::kNoAccount) {
      writeError(res, 400, "请先登录");
      return true;
    }
    if (saved == Saved::kFailed) {
      writeError(res, 500, "保存失败");
      return true;
    }
    return false;
  }

  // Clears the invite code and sets UsePersonal, a one-shot flag that sync clears after a
  // successful join.
  void Personal(const httplib::Request& req, httplib::Response& res, Body&) {
    if (!IsPost(req)) return writeError(res, 405, "method");
    Saved saved = ChangeAccount([](fnosAccount& a) {
      a.InviteCode.clear();
      a.UsePersonal = true;
    });
    if (ReplyUnsaved(res, saved)) return;
    rt_.setShareCode("");
    rt_.poke();
    writeJSON(res, OkReply{});
  }

  // Copies only the four switches; credentials, name and AutoReceive keep their stored values.
  // UseExit is trimmed before it is saved.
  void Features(const httplib::Request& req, httplib::Response& res, Body& body) {
    if (!IsPost(req)) return writeError(res, 405, "method");
    fnosAccount posted;
    if (!json::DecodeFirstInto(body.Text(), posted)) return writeError(res, 400, "请求无法识别");
    Saved saved = ChangeAccount([&](fnosAccount& a) {
      a.MagicDNS = posted.MagicDNS;
      a.ProvideExit = posted.ProvideExit;
      a.UseExit = std::string(TrimSpace(posted.UseExit));
      a.Advertise = posted.Advertise;
    });
    if (ReplyUnsaved(res, saved)) return;
    rt_.poke();
    writeJSON(res, OkReply{});
  }

  // The switch is saved first; the transfer service and the status flag change only after a
  // successful save, so a failed save leaves all three as they were.
  void Auto(const httplib::Request&, httplib::Response& res, Body& body) {
    AutoRequest request;
    if (!json::DecodeFirstInto(body.Text(), request)) request.Enabled = false;
    Saved saved = ChangeAccount([&](fnosAccount& a) { a.AutoReceive = request.Enabled; });
    if (ReplyUnsaved(res, saved)) return;
    if (TransferService* files = rt_.files()) files->SetAuto(request.Enabled);
    rt_.setAutoRecv(request.Enabled);
    writeJSON(res, OkReply{});
  }

  void Logout(const httplib::Request& req, httplib::Response& res, Body&) {
    if (!IsPost(req)) return writeError(res, 405, "method");
    rt_.logout();
    writeJSON(res, OkReply{});
  }

  // Dispatch does not read this body; Take hands the unread reader to the transfer service, which
  // reads it itself.
  void Send(const httplib::Request& req, httplib::Response& res, Body& body) {
    // An upload may be left unread (refused early, no service): the
    // connection cannot carry another request after it.
    res.set_header("Connection", "close");
    TransferService* files = rt_.files();
    if (files == nullptr) return writeError(res, 503, "文件快传还没准备好");
    files->HandleSend(req, res, body.Take());
  }

  // Without a transfer service the reply is 200 with an empty body rather than an error.
  void Respond(const httplib::Request&, httplib::Response& res, Body& body) {
    TransferService* files = rt_.files();
    if (files == nullptr) {
      res.status = 200;
      return;
    }
    files->HandleRespond(body.Text(), res);
  }

  void Cancel(const httplib::Request&, httplib::Response& res, Body& body) {
    TransferService* files = rt_.files();
    if (files == nullptr) {
      res.status = 200;
      return;
    }
    files->HandleCancel(body.Text(), res);
  }

  fnosRuntime& rt_;
  std::string_view page_;
  int port_ = 0;
  // Atomic because the shutdown thread sets it while handler threads read it.
  std::atomic<bool> stopping_{false};

  std::mutex inFlightMu_;
  std::condition_variable inFlightCv_;
  // Guarded by inFlightMu_.
  int inFlight_ = 0;
};

}  // namespace

bool panelRequestAllowed(std::string_view host, std::string_view origin,
                         std::string_view secFetchSite, int port) {
  if (!HostIs(host, "127.0.0.1", port) && !HostIs(host, "localhost", port)) return false;
  if (!origin.empty() && !HostIs(origin, "http://127.0.0.1", port) &&
      !HostIs(origin, "http://localhost", port)) {
    return false;
  }
  return !AsciiEqualFold(secFetchSite, "cross-site");
}

void writeError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

int servePanel(const std::string& dir, const std::string& address, fnosRuntime& rt,
               std::string_view page, const PanelOptions& options) {
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  std::ostream& err = options.err != nullptr ? *options.err : std::cerr;

  // Creates the transfer service once, unless the runtime already has one. Its callback captures
  // rt by reference and asks for the allowed peers each time it is called.
  if (rt.files() == nullptr && rt.backend().newTransfer) {
    rt.setFiles(rt.backend().newTransfer(inboxPath(dir), [&rt] { return rt.allowed(); }));
  }

  std::stop_source stop;
  // If options.stop was already requested, the callback runs at once and the local stop is
  // requested before serving.
  std::stop_callback forward(options.stop, [&stop] { stop.request_stop(); });
  std::optional<StopSignals> signals;
  // Declared before the server, so it is destroyed after the server, on every return path; that is
  // when the previous handlers come back.
  if (options.catchSignals) signals.emplace(stop);

  Panel panel(rt, page);
  httplib::Server server;
  // SO_REUSEADDR only: with SO_REUSEPORT a second process could share the
  // panel's port.
  server.set_socket_options([](socket_t sock) {
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  panel.Mount(server);

  std::string host;
  int port = 0;
  bool bound = false;
  // With port 0, bind_to_any_port returns the chosen port, or a non-positive value on failure.
  if (SplitHostPort(address, host, port)) {
    if (port == 0) {
      port = server.bind_to_any_port(host);
      bound = port > 0;
    } else {
      bound = server.bind_to_port(host, port);
    }
  }
  if (!bound) {
    // Parses again to tell a malformed address from a failed bind; host and port are used only for
    // the message here.
    Error cause = SplitHostPort(address, host, port)
                      ? BindError(host, port, address)
                      : Error("listen tcp " + address + ": bad address");
    err << Format("管理页 %s 无法监听: %s\n", address, cause.text()) << std::flush;
    return 1;
  }

  // The loop starts once the port is ours but before serving begins, so the
  // first sync may run while the panel does not answer yet. A process that
  // cannot bind never starts a sync, and so leaves no tunnel behind.
  if (options.beforeLoop) options.beforeLoop();
  // The loop uses the shared stop's token, so stopLoop's request_stop ends it.
  std::jthread loopTask;
  if (options.runLoop) {
    loopTask = std::jthread([&rt, token = stop.get_token()] { rt.loop(token); });
  }
  auto stopLoop = [&] {
    stop.request_stop();
    if (loopTask.joinable()) loopTask.join();
  };
  // Set before serving so the Host check compares against the real port, including one picked for
  // port 0.
  panel.setPort(port);
  const std::string boundAddress = host + ":" + std::to_string(port);

  std::mutex lifeMu;
  std::condition_variable lifeCv;
  bool listenDone = false;
  // listenDone and abandoned are guarded by lifeMu and shared with shutdownTask.
  bool abandoned = false;  // serving failed on its own: no teardown

  // Waits on the stop token with a predicate that never holds, so the wait ends only when a stop
  // is requested.
  std::jthread shutdownTask([&, token = stop.get_token()] {
    {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, token, [] { return false; });
    }
    panel.setStopping();
    {
      // Close the listener; a stop that came before serving started waits
      // for it to start.
      std::unique_lock lock(lifeMu);
      // server.stop has no effect before serving starts, so this polls every 10 ms until the
      // server is running, or until listen has ended and set listenDone.
      while (!listenDone) {
        if (server.is_running()) {
          server.stop();
          break;
        }
        lifeCv.wait_for(lock, std::chrono::milliseconds(10));
      }
      // When serving ended without a stop, teardown is skipped here; the main thread then joins
      // this task and stops the loop.
      if (abandoned) return;
    }
    // Tears down only after requests in progress finish or the grace ends. shutdown moves the
    // epoch on, so results of a sync still running are discarded.
    panel.WaitIdle(std::chrono::steady_clock::now() + options.grace);
    rt.shutdown();
  });

  out << Format("Doravel 管理页 http://%s\n", boundAddress) << std::flush;
  if (options.onListening) options.onListening(boundAddress);

  server.listen_after_bind();
  // Read right after listen returns: no stop request means serving ended on its own.
  const bool stopped = stop.stop_requested();
  {
    std::lock_guard lock(lifeMu);
    listenDone = true;
    abandoned = !stopped;
  }
  lifeCv.notify_all();
  if (!stopped) {
    err << Format("管理页 %s 停止服务: accept failed\n", boundAddress) << std::flush;
  }
  // Wakes shutdownTask if serving failed, then joins it before the loop. Runtime shutdown
  // therefore runs while the loop may still be mid-sync, and that sync's results are then refused
  // by the epoch check.
  stop.request_stop();
  shutdownTask.join();
  stopLoop();
  return stopped ? 0 : 1;
}

}  // namespace quenby
