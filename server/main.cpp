// quenby-control: the control server of a quenby mesh.
//
//   quenby-control serve [--listen ADDR:PORT] [--db FILE] [--tls-cert FILE --tls-key FILE]
//   quenby-control setup-key create [--db FILE] [--account NAME]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "server/control.h"
#include "server/http_server.h"

namespace quenby::server {
namespace {

// Printed to stderr with exit code 2 on misuse, and to stdout with exit code 0 for help.
constexpr std::string_view kUsage =
    "usage:\n"
    "  quenby-control serve [--listen ADDR:PORT] [--db FILE] [--tls-cert FILE --tls-key FILE]\n"
    "  quenby-control setup-key create [--db FILE] [--account NAME]\n";

// Relative path, so it resolves against the working directory.
constexpr const char* kDefaultDb = "./quenby-control.db";

// Appends the newline first so each message goes out in a single fputs call.
void Errorf(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// Parses "--name value" and "--name=value" for the names allowed; anything
// else is an error.
std::optional<std::map<std::string, std::string>> ParseFlags(
    const std::vector<std::string>& args, std::initializer_list<std::string_view> allowed) {
  // Example: {"--db=x.db", "--listen", ":0"} gives db = x.db and listen = :0. The name is checked
  // only after its value has been taken.
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("--")) {
      Errorf(Format("unexpected argument %s", args[i]));
      return std::nullopt;
    }
    std::string name, value;
    // Splits at the first '=', so --db=a=b gives the value a=b.
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(2, eq - 2);
      value = a.substr(eq + 1);
    } else {
      name = a.substr(2);
      if (i + 1 >= args.size()) {
        Errorf(Format("flag --%s needs a value", name));
        return std::nullopt;
      }
      // The next argument is taken as it is, even if it starts with --.
      value = args[++i];
    }
    bool known = false;
    for (auto k : allowed) known = known || k == name;
    if (!known) {
      Errorf(Format("unknown flag --%s", name));
      return std::nullopt;
    }
    // A repeated flag overwrites the earlier one, so the last one wins.
    out[name] = value;
  }
  return out;
}

// Uses the fallback only when the flag is absent; an explicit --db= returns an empty string.
std::string Flag(const std::map<std::string, std::string>& flags, const std::string& name,
                 std::string fallback = "") {
  auto it = flags.find(name);
  return it == flags.end() ? fallback : it->second;
}

// The control over the --db database, logging to stderr; null, with the
// reason printed, when it cannot be opened.
std::unique_ptr<Control> OpenControl(const std::map<std::string, std::string>& flags) {
  ControlOptions copts;
  // Sends the control's log lines to stderr through Errorf.
  copts.log = [](std::string_view line) { Errorf(line); };
  auto control = Control::Open(Flag(flags, "db", kDefaultDb), std::move(copts));
  if (!control) {
    Errorf(Format("quenby-control: %s", control.error().text()));
    return nullptr;
  }
  return std::move(*control);
}

// Exit codes: 2 for bad usage, 1 when the database or the server fails, 0 after a stop signal.
int Serve(const std::vector<std::string>& args) {
  auto flags = ParseFlags(args, {"listen", "db", "tls-cert", "tls-key"});
  if (!flags) return 2;
  auto listen = ParseListenAddress(Flag(*flags, "listen", "127.0.0.1:8080"));
  if (!listen) {
    Errorf(listen.error().text());
    return 2;
  }
  // SIGINT and SIGTERM stay blocked in every thread; this one waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Runs before HttpServer::Start creates its thread, because new threads inherit this mask; a
  // thread started earlier could take the signal and end the process by default.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that hangs up mid-reply must not end the process (TLS writes).
  signal(SIGPIPE, SIG_IGN);

  auto control = OpenControl(*flags);
  if (!control) return 1;
  ServeOptions sopts;
  sopts.listen = *listen;
  // When both are empty the server stays on plain HTTP.
  sopts.tlsCert = Flag(*flags, "tls-cert");
  sopts.tlsKey = Flag(*flags, "tls-key");
  auto server = HttpServer::Start(*control, std::move(sopts));
  if (!server) {
    Errorf(Format("quenby-control: %s", server.error().text()));
    return 1;
  }
  // URL() shows the real port when port 0 was asked for. The flush makes the line visible at once
  // to a process reading stdout through a pipe.
  std::printf("quenby-control listening on %s\n", (*server)->URL().c_str());
  std::fflush(stdout);

  int sig = 0;
  // Returns once SIGINT or SIGTERM arrives; which one does not matter.
  sigwait(&stopSignals, &sig);
  (*server)->Stop();
  return 0;
}

int SetupKey(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "create") {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  // Everything after create is parsed as flags.
  auto flags = ParseFlags({args.begin() + 1, args.end()}, {"db", "account"});
  if (!flags) return 2;
  auto control = OpenControl(*flags);
  if (!control) return 1;
  auto key = control->CreateSetupKey(Flag(*flags, "account"));
  if (!key) {
    Errorf(Format("quenby-control: %s", key.error().text()));
    return 1;
  }
  std::printf("%s\n", key->c_str());
  // Exits with 1 when the flush fails, so a caller does not take an unwritten key as created.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quenby::server

int main(int argc, char** argv) {
  using namespace quenby::server;
  // Drops argv[0], the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  std::string cmd = args[0];
  // Removes the subcommand so each handler sees only its own arguments.
  args.erase(args.begin());
  if (cmd == "serve") return Serve(args);
  if (cmd == "setup-key") return SetupKey(args);
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  std::fputs(kUsage.data(), stderr);
  return 2;
}
