#pragma once
// Whole-file reads and atomic whole-file writes: the new content goes to a
// temporary file beside the target, is synced, and is renamed over it, so a
// reader sees either the old file or the new one, never a part of either.
// Blocking: run these on the blocking pool.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::files {

// The whole file; none when it or a folder above it does not exist. Any other
// failure (no permission, a folder in its place) is the error.
std::expected<std::optional<std::string>, std::error_code> read_whole_file(const std::filesystem::path& path);

// Creates the folder part of `path` and any missing parents; a path without
// one needs nothing.
std::expected<void, std::error_code> create_parent_dirs(const std::filesystem::path& path);

// Which step of an atomic write failed, for callers that name the step.
struct WriteFailure {
  enum class Step { Open, Write, Sync, Rename };
  Step step;
  std::error_code ec;
  std::string message() const { return ec.message(); }
};

// Replaces the content of `path` by `bytes` with exactly `mode` as its
// permissions (the umask does not apply). The folder must exist. On failure
// the old file, if any, is left as it was and no temporary file remains.
std::expected<void, WriteFailure> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                    mode_t mode);

// A crash during write_file_atomic leaves its temporary file beside the
// target, and it may hold the target's secrets. Removes, for each target
// path, those left by processes that are gone; a live process's stay. Call
// before this process writes any of the targets: a file named with this
// process's id is then left from an earlier one that had the same id.
// Blocking. Gives how many were removed; a failure to list or remove is
// passed over.
std::size_t remove_dead_temp_files(std::span<const std::filesystem::path> targets);

}  // namespace vorn::files
