// Sub-commands that drive the running service through its local panel API.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quenby::cli {

// What a client command talks to and writes to; tests swap every part.
struct ClientEnv {
  std::string baseURL = "http://127.0.0.1:18720";
  std::chrono::milliseconds timeout{20000};
  const Clock* clock = &SystemClock::Instance();
  std::function<void(std::chrono::milliseconds)> sleep;  // null: really sleep
  std::ostream* out = nullptr;                            // null: std::cout
  std::ostream* err = nullptr;                            // null: std::cerr
};

int linuxStatus(const ClientEnv& env = {});
int linuxLogin(const std::vector<std::string>& args, const ClientEnv& env = {});
int linuxLogout(const ClientEnv& env = {});
int linuxInvite(const ClientEnv& env = {});

// The value of an option ("--name x" or "--name=x"); empty when absent.
std::string flagValue(const std::vector<std::string>& args, std::string_view name);
// The error a failed panel reply stands for.
Error linuxHTTPError(std::string_view body);

}  // namespace quenby::cli
