// Temporary directories and file reading for tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace quenby::testing {

// A fresh directory /tmp/quenby-<tag>-XXXXXX, removed with everything in it.
// path() is empty (and the test has failed) when it could not be made.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test") {
    std::string tmpl = "/tmp/quenby-" + std::string(tag) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
    } else {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": errno " << errno;
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fixture whose every test gets a fresh directory, dir_.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// The file's text; "<missing>" when there is no such file, "<why>" when it
// cannot be read.
inline std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  if (r) return *r;
  return r.error().HasErrno(ENOENT) ? std::string("<missing>") : "<" + r.error().text() + ">";
}

// The permission bits of path, or -1 when it cannot be examined.
inline int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace quenby::testing
