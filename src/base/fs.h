// File helpers. Every failure carries the path and the errno.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quenby {

// Joins and cleans like a path join: "a/" + "b" = "a/b", "" + "b" = "b".
std::string PathJoin(std::string_view dir, std::string_view name);
// Lexical clean: collapses "//", removes "." and resolves "..".
std::string PathClean(std::string_view path);

Result<std::string> ReadFile(const std::string& path);
// Reads at most limit bytes.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);

// Creates path and missing parents with mode; an existing directory keeps its mode.
Result<void> MakeDirs(const std::string& path, mode_t mode);

// Replaces path as a whole: a temporary file in the same directory, written,
// fsynced and renamed over path, so a reader or a crash sees the old content
// or the new, never a part. A new file gets mode; an existing one keeps its
// mode (new files of secrets are 0600).
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

Result<void> RemoveFile(const std::string& path);

// Removes the temporary files that a WriteFileAtomic cut short by a crash
// left in dir (they may hold secrets). Best effort.
void RemoveAtomicLeftovers(const std::string& dir);

}  // namespace quenby
