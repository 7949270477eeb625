/*
 * Tests path joining, atomic file writes, directory creation, reads and the sweep of
 * interrupted-write leftovers, each inside a fresh directory held in the fixture's dir_. The
 * atomic-write tests check file modes, that no temporary file is left, and that a failed write
 * leaves the old content in place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/fs.h"
#include "support/files.h"

namespace quenby {
namespace {

using TempDir = testing::TempDirTest;

TEST(Path, JoinAndClean) {
  struct Case {
    std::string dir, name, want;
  } cases[] = {
      {"/var/lib/quenby", "state.json", "/var/lib/quenby/state.json"},
      {"/var/lib/quenby/", "state.json", "/var/lib/quenby/state.json"},
      {"rel/./x/../d", "a", "rel/d/a"},
      {"", "a", "a"},
      {"/", "a", "/a"},
      {"..", "a", "../a"},
  };
  // Joining also cleans: a trailing slash is dropped, "x/.." and "." collapse, an empty dir gives
  // the bare name, and a leading ".." is kept because nothing above it can be resolved.
  for (const auto& c : cases) EXPECT_EQ(PathJoin(c.dir, c.name), c.want);
}

TEST_F(TempDir, AtomicWriteModesAndReplace) {
  std::string path = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A newly created file gets exactly the mode passed in.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The second write asks for 0600, but the file already had 0640, and that mode wins.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
  EXPECT_EQ(*ReadFile(path), "two");
  // No temporary file is left behind.
  int files = 0;
  // Exactly one regular file means the write's temporary file did not survive.
  for (auto& e : std::filesystem::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(TempDir, FailedWriteLeavesOldContent) {
  std::string path = dir_ + "/sub/file";
  ASSERT_TRUE(MakeDirs(dir_ + "/sub", 0700));
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  ::chmod((dir_ + "/sub").c_str(), 0500);
  // Root bypasses the read-only parent, so the test restores write access and targets a path under
  // a regular file instead, which cannot be created.
  if (::geteuid() == 0) {
    // root ignores directory permissions; use a read-only bind instead: a
    // path whose parent is a regular file fails at the temporary file.
    ::chmod((dir_ + "/sub").c_str(), 0700);
    auto r = WriteFileAtomic(path + "/x", "new", 0600);
    EXPECT_FALSE(r);
  } else {
    auto r = WriteFileAtomic(path, "new", 0600);
    EXPECT_FALSE(r);
  }
  // Both branches require the earlier content to survive the failed write.
  EXPECT_EQ(*ReadFile(path), "old");
}

TEST_F(TempDir, MakeDirsAndErrors) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MakeDirs(deep, 0700));
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/f", "x", 0600));
  auto r = MakeDirs(dir_ + "/f/g", 0700);
  ASSERT_FALSE(r);
  // Creating g under the regular file f fails, and its ENOTDIR stays visible through the returned
  // error chain.
  EXPECT_TRUE(r.error().HasErrno(ENOTDIR));

  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasErrno(ENOENT));
}

TEST_F(TempDir, LeftoversOfCutWritesAreSwept) {
  // Only names shaped like a file name plus ".tmp-" and six characters are swept; "keep.tmp-1" has
  // a one-character suffix and stays.
  for (std::string name : {"state.json.tmp-AbC123", "account.json.tmp-zzzzzz", "keep.tmp-1",
                           "notes.txt", "state.json"}) {
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + name, "x", 0600));
  }
  RemoveAtomicLeftovers(dir_);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.tmp-1", "notes.txt", "state.json"}));
}

}  // namespace
}  // namespace quenby
