/*
 * Implements the command-line client of the local management panel. Exchange sends one HTTP
 * request; linuxGet and linuxPost add JSON encoding and decoding; the commands print results or
 * error text to the environment's streams. Commands return 0 on success, 1 when a request or its
 * result fails, and 2 for missing arguments.
 */
#include "cli/client.h"

#include <iostream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "control/http.h"
#include "control/records.h"
#include "runtime/account.h"
#include "runtime/panel_records.h"
#include "runtime/status.h"

namespace quenby::cli {
namespace {

// Replies are read up to 1 << 20 bytes (1 MiB).
constexpr size_t kMaxReply = 1 << 20;
constexpr const char* kNotRunning = "管理服务没有在运行。请执行：sudo systemctl start quenby";

// A record with no fields: it encodes as {} and decoding ignores every key.
struct Empty {
  static const json::Table<Empty>& JsonTable() {
    static const json::Table<Empty> t("Empty", {});
    return t;
  }
};

// Output goes to the environment's streams when set, else to standard output and error.
std::ostream& Out(const ClientEnv& env) { return env.out ? *env.out : std::cout; }
std::ostream& Err(const ClientEnv& env) { return env.err ? *env.err : std::cerr; }

// One exchange; the reply body when the panel answered below 300.
Result<std::string> Exchange(const ClientEnv& env, const std::string& method,
                             std::string_view path, const std::string& body) {
  HTTPClient client{.Timeout = env.timeout, .MaxBody = kMaxReply};
  bool post = method == "POST";
  // Only POST sends a body and a content type.
  auto reply = HTTPDo(client, method, env.baseURL + std::string(path), post ? &body : nullptr,
                      post ? "application/json" : "");
  // The cause (refused, time-out) says less to the user than what to do.
  if (!reply) return Fail(kNotRunning);
  // A failure while reading the body is ignored: what arrived is used.
  if (reply->StatusCode >= 300) return Fail(linuxHTTPError(reply->Body));
  return std::move(reply->Body);
}

// A null out means only success matters; decoding keeps fields of out that the reply leaves
// absent.
template <class Out>
Result<void> linuxGet(const ClientEnv& env, std::string_view path, Out* out) {
  auto body = Exchange(env, "GET", path, "");
  if (!body) return Fail(body.error());
  if (out == nullptr) return Ok();
  return json::DecodeInto(*body, *out);
}

template <class In, class Out>
Result<void> linuxPost(const ClientEnv& env, std::string_view path, const In& in, Out* out) {
  auto body = Exchange(env, "POST", path, json::Encode(in));
  if (!body) return Fail(body.error());
  // An empty success reply is fine here.
  if (out == nullptr || IsBlank(*body)) return Ok();
  return json::DecodeInto(*body, *out);
}

// An injected sleep, when present, replaces the real one.
void Sleep(const ClientEnv& env, std::chrono::milliseconds d) {
  if (env.sleep) {
    env.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace

// The reply's error field wins when it is not blank; otherwise the trimmed body, and a generic
// message when the body is empty too.
Error linuxHTTPError(std::string_view body) {
  auto decoded = json::Decode<ErrorBody>(body);
  if (decoded && !IsBlank(decoded->Error)) return Error(decoded->Error);
  std::string_view trimmed = TrimSpace(body);
  return Error(trimmed.empty() ? std::string("请求失败") : std::string(trimmed));
}

// Accepts "--name value" and "--name=value"; the first match wins, and a missing flag or a flag
// with nothing after it yields empty text.
std::string flagValue(const std::vector<std::string>& args, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with(prefix)) return args[i].substr(prefix.size());
  }
  return {};
}

int linuxStatus(const ClientEnv& env) {
  fnosStatus st;
  if (auto r = linuxGet(env, "/api/status", &st); !r) {
    Err(env) << r.error().text() << "\n";
    return 1;
  }
  std::ostream& out = Out(env);
  out << (st.LoggedIn ? "已登录 " + st.Username : std::string("未登录")) << "\n";
  if (!st.VirtualIP.empty()) out << "地址 " << st.VirtualIP << "\n";
  // The tunnel line is printed when connected, or as not connected only when logged in.
  if (st.Tunnel) {
    out << "隧道 已连接\n";
  } else if (st.LoggedIn) {
    out << "隧道 未连接\n";
  }
  if (!st.NetworkName.empty()) {
    out << "网络 " << st.NetworkName << "（" << (st.NetworkRole == "owner" ? "所有者" : "成员")
        << "）\n";
  }
  if (!st.DeviceName.empty() && st.LoggedIn) out << "本机 " << st.DeviceName << "\n";
  if (!st.Message.empty()) out << st.Message << "\n";
  if (!st.InviteCode.empty()) out << "邀请码 " << st.InviteCode << "\n";
  // An absent peer list prints no peer lines.
  for (const auto& p : st.Peers.value_or(std::vector<fnosPeer>{})) {
    out << "对端 " << p.Name << "  " << p.VirtualIP << "  " << p.Status << "\n";
  }
  out.flush();
  return 0;
}

int linuxLogin(const std::vector<std::string>& args, const ClientEnv& env) {
  fnosAccount account;
  account.Username = flagValue(args, "--username");
  account.Password = flagValue(args, "--password");
  // A blank --name falls back to "Linux".
  account.Name = FirstNonEmpty({flagValue(args, "--name"), "Linux"});
  account.InviteCode = flagValue(args, "--invite");
  if (account.Username.empty() || account.Password.empty()) {
    Err(env) << "需要 --username 和 --password\n";
    return 2;
  }
  // The typed null pointer fixes the template's output type while skipping decoding of the reply.
  if (auto r = linuxPost(env, "/api/login", account, static_cast<Empty*>(nullptr)); !r) {
    Err(env) << r.error().text() << "\n";
    return 1;
  }
  // Wait for the sync to report: an address, a final message, or the deadline.
  auto deadline = env.clock->Monotonic() + std::chrono::seconds(12);
  fnosStatus st;
  for (;;) {
    fnosStatus next = st;  // a failed poll keeps what the last good one filled in
    if (linuxGet(env, "/api/status", &next)) st = std::move(next);
    bool connected = !st.VirtualIP.empty();
    // A non-empty message without the text 正在 counts as final.
    bool final = !st.Message.empty() && st.Message.find("正在") == std::string::npos;
    if (connected || final || env.clock->Monotonic() > deadline) break;
    Sleep(env, std::chrono::milliseconds(400));
  }
  // The final status is printed however the wait ended, and its exit code is returned.
  return linuxStatus(env);
}

int linuxLogout(const ClientEnv& env) {
  if (auto r = linuxPost(env, "/api/logout", Empty{}, static_cast<Empty*>(nullptr)); !r) {
    Err(env) << r.error().text() << "\n";
    return 1;
  }
  Out(env) << "已退出\n" << std::flush;
  return 0;
}

int linuxInvite(const ClientEnv& env) {
  InviteReply reply;
  if (auto r = linuxPost(env, "/api/invite", Empty{}, &reply); !r) {
    Err(env) << r.error().text() << "\n";
    return 1;
  }
  // A success reply without an invite code is still reported as a failure.
  if (reply.InviteCode.empty()) {
    Err(env) << "没有拿到邀请码\n";
    return 1;
  }
  Out(env) << reply.InviteCode << "\n" << std::flush;
  return 0;
}

}  // namespace quenby::cli
