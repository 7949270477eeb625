/*
 * Keeps the service's status and drives syncs. loop runs one sync at start and one per poke or
 * timer tick. Each sync reads the stored account, joins through the backend, brings the tunnel up,
 * refreshes the DNS responder and the transfer listener, and records status. mu guards the status
 * fields that snapshot reads. gateMu orders tunnel and transfer changes against logout and
 * shutdown, which move epoch_ on so that a sync begun earlier discards its results.
 */
#include "runtime/runtime.h"

#include <arpa/inet.h>
#include <time.h>

#include <thread>

#include "base/strings.h"
#include "runtime/transfer.h"

namespace quenby {
namespace {

// Defaults are used when the config leaves the text empty.
constexpr char kDefaultIdleText[] =
    "还没有登录。填写网站的用户名和密码后，这台飞牛会加入这个账号的网络。";
constexpr char kDefaultName[] = "飞牛NAS";
constexpr char kDefaultByeText[] = "已退出。这台飞牛不再保持在线。";
constexpr char kDefaultVersion[] = "0.7.0";
// Cap on the log kept for status; appendLog drops the oldest lines beyond it.
constexpr size_t kMaxLogLines = 200;

bool ParsesAsIP(const std::string& text) {
  in6_addr buf{};
  return inet_pton(AF_INET, text.c_str(), &buf) == 1 || inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

// Changes only A to Z, so UTF-8 bytes pass through unchanged.
std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

// A null clock falls back to the system clock; an empty version is kept and resolved later in
// versionText.
fnosRuntime::fnosRuntime(RuntimeConfig config)
    : dir(std::move(config.dir)),
      controlURL_(std::move(config.controlURL)),
      backend_(std::move(config.backend)),
      clock_(config.clock != nullptr ? config.clock : &SystemClock::Instance()),
      period_(config.period),
      idleText(config.idleText.empty() ? kDefaultIdleText : config.idleText),
      defaultName(config.defaultName.empty() ? kDefaultName : config.defaultName),
      byeText(config.byeText.empty() ? kDefaultByeText : config.byeText),
      version(std::move(config.version)),
      accounts_(dir) {}

fnosRuntime::~fnosRuntime() {
  if (dns) (void)dns->Close();
}

// The first sync runs at once, on the caller's thread. The timer thread exists only for a positive
// period and calls tick once per period until stopped. Returning from loop stops and joins the
// timer through the jthread.
void fnosRuntime::loop(std::stop_token stop) {
  sync();
  std::jthread timer;
  if (period_.count() > 0) {
    timer = std::jthread([this](std::stop_token timerStop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (!cv.wait_for(lock, timerStop, period_, [] { return false; })) {
        if (timerStop.stop_requested()) return;
        tick();
      }
    });
  }
  for (;;) {
    {
      std::unique_lock lock(wakeMu);
      // Stop is checked before any flag, so requests still pending at stop are dropped.
      wake.wait(lock, stop, [this] { return kicked || ticked; });
      if (stop.stop_requested()) return;
      // One request per sync: a pending tick and poke make two syncs.
      if (kicked) {
        kicked = false;
      } else {
        ticked = false;
      }
    }
    sync();
  }
}

// The flag is set under wakeMu so the waiter cannot miss it; several pokes before the loop wakes
// collapse into one sync.
void fnosRuntime::poke() {
  {
    std::lock_guard lock(wakeMu);
    kicked = true;
  }
  wake.notify_all();
}

void fnosRuntime::tick() {
  {
    std::lock_guard lock(wakeMu);
    ticked = true;
  }
  wake.notify_all();
}

bool fnosRuntime::syncPending() const {
  std::lock_guard lock(wakeMu);
  return kicked || ticked;
}

// Runs apply under gateMu only while currentLocked(epoch) holds. Logout and shutdown move the
// epoch under the same lock, so an apply either finishes before them or is refused with "logged
// out".
Result<void> fnosRuntime::applyIfCurrent(uint64_t epoch,
                                         const std::function<Result<void>()>& apply) {
  std::lock_guard gate(gateMu);
  if (!currentLocked(epoch)) return Fail("logged out");
  return apply();
}

void fnosRuntime::sync() {
  // The epoch is read before the account: a logout deletes the file before it
  // moves the epoch on, so a sync that still saw the account is stale.
  const uint64_t epoch = epoch_.load();
  // The epoch is read before this load, as the existing note above explains.
  Result<fnosAccount> loaded = accounts_.Load();
  // A missing account or empty credentials shows the idle status; an empty user also clears the
  // network fields.
  if (!loaded || loaded->Username.empty() || loaded->Password.empty()) {
    std::lock_guard lock(mu);
    if (currentLocked(epoch)) setLocked("", "", "", idleText, false, {});
    return;
  }
  const fnosAccount& account = *loaded;
  const std::string deviceName = account.Name.empty() ? defaultName : account.Name;

  JoinRequest request{
      .StateDir = dir,
      .Name = deviceName,
      .Username = account.Username,
      .Password = account.Password,
      .InviteCode = account.InviteCode,
      .UsePersonal = account.UsePersonal,
      .UseExit = account.UseExit,
      .ProvideExit = account.ProvideExit,
      .Advertise = account.Advertise,
      .MagicDNS = account.MagicDNS,
      .ControlURL = controlURL_,
  };
  Result<JoinView> joined =
      backend_.join ? backend_.join(request) : Result<JoinView>(Fail("join unavailable"));
  // On a failed join, the address still comes from saved network state if it can be loaded, so
  // status keeps the last known IP.
  if (!joined) {
    std::string address;
    if (backend_.loadState) {
      if (auto state = backend_.loadState(dir)) address = state->VirtualIP;
    }
    std::lock_guard lock(mu);
    if (currentLocked(epoch)) {
      setLocked(account.Username, deviceName, address, humanFnosErr(joined.error()), false, {});
    }
    return;
  }

  if (account.UsePersonal) {
    // Clear the one-shot request on the file as it is now, so a feature
    // switch saved since this sync read it survives; a logout's deletion wins.
    (void)accounts_.Update([&](AccountStore::Locked& file) -> Result<void> {
      if (!file.stored()) return Ok();
      fnosAccount current = *file.stored();
      // Another user saved since, or the flag already cleared: the file is left as it is.
      if (current.Username != account.Username || !current.UsePersonal) return Ok();
      current.UsePersonal = false;
      // A stored empty name is filled with the name used for this join.
      if (current.Name.empty()) current.Name = deviceName;
      return file.Save(current);
    });
  }

  {
    std::lock_guard lock(mu);
    if (!currentLocked(epoch)) return;
    // The network name and role appear in status before the tunnel is brought up.
    setNetworkLocked(joined->State);
  }

  // The gate is handed to the tunnel backend, so its changes apply only while this sync's epoch is
  // current.
  ApplyGate gate = [this, epoch](const std::function<Result<void>()>& apply) {
    return applyIfCurrent(epoch, apply);
  };
  UpReply up = backend_.up ? backend_.up(dir, gate)
                           : UpReply{.result = std::nullopt, .error = Error("tunnel unavailable")};

  // The join's IP is used unless the tunnel reports a non-empty one. Peers come from the tunnel
  // reply when it succeeded, and from the join otherwise.
  std::string address = joined->State.VirtualIP;
  std::vector<Peer> peerList;
  bool applied = false;
  if (up.result) {
    if (!up.result->State.VirtualIP.empty()) address = up.result->State.VirtualIP;
    peerList = up.result->Peers;
    applied = up.result->Applied;
  } else {
    peerList = joined->Peers;
  }
  const std::string message = up.error ? humanFnosErr(*up.error) : "";

  {
    std::lock_guard lock(mu);
    if (!currentLocked(epoch)) return;
    if (up.result) setNetworkLocked(up.result->State);
    magic = account.MagicDNS;
    provide = account.ProvideExit;
    useExit = account.UseExit;
    advertise = account.Advertise;
    if (!message.empty()) {
      logLocked(message);
    } else if (applied) {
      logLocked("隧道已更新 " + address);
    }
  }

  // Called outside mu because refreshDNS takes mu itself.
  refreshDNS(account.MagicDNS, deviceName, address, peerList);

  if (files_) {
    Result<void> listened = Ok();
    {
      // Holding gateMu keeps logout's Close from running between the epoch check and Listen.
      // Listen is skipped while no address is known.
      std::lock_guard gateLock(gateMu);
      if (!currentLocked(epoch)) return;
      files_->SetAuto(account.AutoReceive);
      if (!address.empty()) listened = files_->Listen(address);
    }
    // A listen failure is only logged; the status below is still recorded.
    if (!listened) {
      std::lock_guard lock(mu);
      logLocked(listened.error().text());
    }
  }

  std::lock_guard lock(mu);
  if (!currentLocked(epoch)) return;
  autoRecv = account.AutoReceive;
  setLocked(account.Username, deviceName, address, message, applied, peerList);
}

void fnosRuntime::set(const std::string& user, const std::string& name, const std::string& ip,
                      const std::string& msg, bool tun, const std::vector<Peer>& peers) {
  std::lock_guard lock(mu);
  setLocked(user, name, ip, msg, tun, peers);
}

// Caller holds mu. peers and rawPeers receive the same list here. An empty user also clears the
// network name, role, personal flag and share code.
void fnosRuntime::setLocked(const std::string& user, const std::string& name,
                            const std::string& ip, const std::string& msg, bool tun,
                            const std::vector<Peer>& peers) {
  this->user = user;
  this->name = name;
  this->ip = ip;
  this->msg = msg;
  this->tun = tun;
  this->peers = peers;
  rawPeers = peers;
  if (user.empty()) {
    netName.clear();
    netRole.clear();
    netPersonal = false;
    shareCode.clear();
  }
}

void fnosRuntime::setNetwork(const std::optional<NetworkState>& state) {
  if (!state) return;
  std::lock_guard lock(mu);
  setNetworkLocked(*state);
}

void fnosRuntime::setNetworkLocked(const NetworkState& state) {
  netName = state.NetworkName;
  netRole = state.NetworkRole;
  netPersonal = state.NetworkPersonal;
}

void fnosRuntime::down() {
  if (backend_.downFn) (void)backend_.downFn(kTunnelName);
}

// The account file goes first, and then the epoch moves on under gateMu. A sync that read the
// epoch before the move is discarded, and one that reads it after finds no account. The status
// then shows byeText with an empty user, which clears the network fields.
void fnosRuntime::logout() {
  (void)accounts_.Remove();
  {
    std::lock_guard gate(gateMu);
    epoch_.fetch_add(1);
    down();
    if (files_) files_->Close();
  }
  set("", "", "", byeText, false, {});
}

// Like logout, but the account and status stay; only the epoch moves on and the tunnel goes down.
void fnosRuntime::shutdown() {
  std::lock_guard gate(gateMu);
  epoch_.fetch_add(1);
  down();
}

void fnosRuntime::refreshDNS(bool enabled, const std::string& ownName, const std::string& ownIP,
                             const std::vector<Peer>& peers) {
  // When disabled, the responder is closed and dropped, and its address and note are cleared.
  if (!enabled) {
    if (dns) {
      (void)dns->Close();
      dns.reset();
    }
    std::lock_guard lock(mu);
    dnsAddr.clear();
    dnsNote.clear();
    return;
  }
  if (!dns) {
    std::unique_ptr<MeshDNS> server = backend_.newDNS ? backend_.newDNS() : nullptr;
    Result<std::string> addr =
        server ? server->Listen() : Result<std::string>(Fail("no DNS responder"));
    // dns stays null here, so the next enabled sync creates a new responder.
    if (!addr) {
      // Not kept: the next sync tries again.
      std::lock_guard lock(mu);
      logLocked("MagicDNS 没有听上端口");
      return;
    }
    dns = std::move(server);
    std::lock_guard lock(mu);
    dnsAddr = *addr;
    dnsNote = "设备名使用「名字.vemto」。本机查询发到 " + *addr +
              "。只解析这一张网里的设备，不会改掉你上网用的其他 DNS。";
  }
  std::map<std::string, std::string> table;
  auto add = [&table](const std::string& name, const std::string& ip) {
    if (!name.empty() && ParsesAsIP(ip)) table[name] = ip;
  };
  add(ownName, ownIP);
  for (const Peer& p : peers) add(p.Name, p.VirtualIP);
  dns->Set(table);
}

std::string fnosRuntime::versionText() const {
  return version.empty() ? kDefaultVersion : version;
}

std::string fnosRuntime::byeTextOrDefault() const { return byeText; }

fnosStatus fnosRuntime::snapshot() const {
  std::lock_guard lock(mu);
  const auto now = clock_->Now();
  fnosStatus s;
  s.ControlURL = controlURL_;
  s.LoggedIn = !user.empty();
  s.Username = user;
  s.DeviceName = name;
  s.VirtualIP = ip;
  s.Tunnel = tun;
  s.Message = msg;
  s.NetworkName = netName;
  s.NetworkRole = netRole;
  s.NetworkPersonal = netPersonal;
  s.InviteCode = shareCode;
  std::vector<fnosPeer> views = fnosPeerViews(peers, ip, now);
  // This device counts as online when the tunnel is up. Example: logged in, tunnel up, 3 peers of
  // which 1 is online, gives Online 2 and Total 4; logged out gives Total 0.
  int online = tun ? 1 : 0;
  for (const fnosPeer& v : views) online += v.Online ? 1 : 0;
  s.Online = online;
  s.Total = user.empty() ? 0 : static_cast<int>(views.size()) + 1;
  s.Peers = std::move(views);
  s.Version = versionText();
  s.Phase = statusPhase(user, tun, msg);
  // Counters and items take the tunnel and transfer locks under mu: the
  // allowed lock order.
  TunnelTraffic traffic = backend_.counters ? backend_.counters() : TunnelTraffic{};
  s.RxBytes = traffic.rx;
  s.TxBytes = traffic.tx;
  s.MagicDNS = magic;
  s.DNSAddr = dnsAddr;
  s.DNSNote = dnsNote;
  s.ProvideExit = provide;
  s.UseExit = useExit;
  s.Advertise = advertise;
  s.Devices = deviceRows(name, ip, user, tun, rawPeers, now);
  s.Logs = logs;
  s.ForwardNote = kForwardNote;
  s.Transfers = transferItems(files_.get());
  s.AutoReceive = autoRecv;
  s.Inbox = inboxPath(dir);
  return s;
}

// Maps each peer's virtual IP to its name; peers without an IP are skipped, and a later peer with
// the same IP wins.
std::map<std::string, std::string> fnosRuntime::allowed() const {
  std::lock_guard lock(mu);
  std::map<std::string, std::string> out;
  for (const Peer& p : rawPeers) {
    if (!p.VirtualIP.empty()) out[p.VirtualIP] = p.Name;
  }
  return out;
}

void fnosRuntime::setShareCode(const std::string& code) {
  std::lock_guard lock(mu);
  shareCode = code;
}

void fnosRuntime::setAutoRecv(bool on) {
  std::lock_guard lock(mu);
  autoRecv = on;
}

// Not under a lock; servePanel sets it before the sync loop starts.
void fnosRuntime::setFiles(std::shared_ptr<TransferService> files) { files_ = std::move(files); }

// Caller holds mu; the timestamp comes from the runtime's clock.
void fnosRuntime::logLocked(std::string_view text) {
  logs = appendLog(std::move(logs), text, clock_->Now());
}

// Null gives an empty string. Text already holding the permission message is returned unchanged,
// so it is not wrapped again. The other checks ignore ASCII case and the first match wins;
// unmatched text is prefixed.
std::string humanFnosErr(const Error* err) {
  if (err == nullptr) return "";
  const std::string& text = err->text();
  if (Contains(text, "没有权限创建虚拟网卡")) return text;
  const std::string lower = AsciiLower(text);
  if (Contains(lower, "invalid credentials")) return "用户名或密码不正确。";
  if (Contains(lower, "invalid token")) return "登录已失效，正在重新登录。";
  if (Contains(lower, "radar unavailable")) return "暂时连不上账号服务。";
  if (Contains(lower, "operation not permitted") || Contains(lower, "permission denied")) {
    return "没有权限创建虚拟网卡。请在应用中心确认本应用以系统权限运行后重启。";
  }
  if (Contains(lower, "protocol not supported") || Contains(lower, "operation not supported") ||
      Contains(lower, "no such device")) {
    return "系统内核没有 WireGuard。请在飞牛终端执行 modprobe wireguard，然后在应用中心重启本应用。";
  }
  return "连接失败：" + text;
}

std::vector<std::string> appendLog(std::vector<std::string> lines, std::string_view text,
                                   std::chrono::system_clock::time_point now) {
  text = TrimSpace(text);
  if (text.empty()) return lines;
  // Skips a text already contained in the last line, so a repeated message is logged once in a
  // row.
  if (!lines.empty() && Contains(lines.back(), text)) return lines;
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm local{};
  localtime_r(&secs, &local);
  char stamp[16];
  // "HH:MM:SS " in local time takes 9 characters plus the terminator, within the 16-byte buffer.
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
  lines.push_back(stamp + std::string(text));
  // At 201 lines the first one is erased, keeping the newest 200.
  if (lines.size() > kMaxLogLines) lines.erase(lines.begin(), lines.end() - kMaxLogLines);
  return lines;
}

}  // namespace quenby
