/*
 * File and path helpers over POSIX calls, with each failure carrying its path and errno. PathClean
 * works on text alone, and PathJoin and MakeDirs build on it. WriteFileAtomic writes to a
 * temporary name made of the path, kTempInfix and six characters chosen by mkostemp.
 * RemoveAtomicLeftovers deletes files that match the same pattern, so the two must agree on it.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/fd.h"

namespace quenby {
namespace {
constexpr char kTempInfix[] = ".tmp-";
constexpr size_t kTempInfixLen = sizeof kTempInfix - 1;
}  // namespace

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // ".." removes the previous part. At the start of a relative path it is kept, and at the root
    // it is dropped: "a/../../b" gives "../b", and "/../x" gives "/x".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string PathJoin(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : PathClean(name);
  if (name.empty()) return PathClean(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return PathClean(joined);
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open " + path, errno));
  std::string out;
  char buf[16384];
  // ReadFile passes npos, so the loop reads to the end of the file. Otherwise it stops at limit
  // without checking whether more is left.
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileLimited(path, std::string::npos);
}

Result<void> MakeDirs(const std::string& path, mode_t mode) {
  std::string clean = PathClean(path);
  struct stat st;
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir " + clean, ENOTDIR));
  }
  size_t slash = clean.rfind('/');
  // Parents are created first, by recursion. A slash at index 0 means the parent is "/", which is
  // not created.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirs(clean.substr(0, slash), mode); !r) return r;
  }
  // EEXIST is accepted in case another process made the directory after the stat.
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir " + clean, errno));
  }
  return Ok();
}

namespace {

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmp = path + kTempInfix + "XXXXXX";
  // mkostemp replaces the XXXXXX in tmp in place and creates the file readable only by its owner,
  // until fchmod sets the mode.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open " + path, errno));
  // Every failure after this point unlinks the temporary file, so none stays behind unless the
  // process dies.
  auto cleanup = [&tmp] { ::unlink(tmp.c_str()); };

  if (::fchmod(fd.get(), mode) != 0) {
    int e = errno;
    cleanup();
    return Fail(Error::FromErrno("chmod " + path, e));
  }
  if (auto r = WriteAll(fd.get(), data, path); !r) {
    cleanup();
    return r;
  }
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    cleanup();
    return Fail(Error::FromErrno("fsync " + path, e));
  }
  // The file is closed only after fsync has put the data on disk, so the renamed path never points
  // at unwritten content.
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    return Fail(Error::FromErrno("rename " + path, e));
  }
  // Make the rename itself durable.
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  // For "a/b/f" this opens "a/b", and a bare name uses ".". A failed open or fsync here is
  // ignored, because the rename has already happened.
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno("remove " + path, errno));
  return Ok();
}

}  // namespace quenby

namespace quenby {

void RemoveAtomicLeftovers(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    // Example: "keys.tmp-" plus six characters matches, with at 4 and 15 - 4 = 11. A name that
    // starts with the infix is skipped.
    size_t at = name.rfind(kTempInfix);
    // mkostemp's suffix is exactly six characters.
    if (at == std::string_view::npos || at == 0 || name.size() - at != kTempInfixLen + 6) {
      continue;
    }
    // DT_UNKNOWN is allowed because some file systems do not fill d_type; directories are left
    // alone.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    ::unlinkat(::dirfd(d.get()), e->d_name, 0);
  }
}

}  // namespace quenby
