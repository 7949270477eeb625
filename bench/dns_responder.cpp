// A mesh DNS responder for load tests: serves "dev0.vemto" ... "dev<N-1>.vemto"
// on the address Listen picks, prints that address on one line and runs
// until SIGINT or SIGTERM.
//   quenby-dns-bench [names]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "meshdns/dns.h"

int main(int argc, char** argv) {
  using namespace quenby::meshdns;
  int names = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (names < 1 || names > 65536) {
    std::fprintf(stderr, "usage: quenby-dns-bench [names 1..65536]\n");
    return 2;
  }
  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Table table;
  for (int i = 0; i < names; ++i) {
    table["dev" + std::to_string(i)] = IP{100, 64, static_cast<std::uint8_t>(i >> 8),
                                          static_cast<std::uint8_t>(i)};
  }
  auto server = Server::New();
  server->Set(table);
  auto addr = server->Listen();
  if (!addr) {
    std::fprintf(stderr, "quenby-dns-bench: %s\n", addr.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", addr->c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  return server->Close() ? 0 : 1;
}
