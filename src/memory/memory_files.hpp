#pragma once
// The memory directory's files: one JSON-lines file per memory namespace,
// named by the lower-case hexadecimal form of the namespace's UTF-8 bytes
// plus ".jsonl". All functions here do blocking file work; callers on the
// runtime run them on the pool for blocking work.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"

namespace vorn::memory {

inline constexpr std::size_t kMaxMemoryWindow = 2048;

std::string hex_encode(std::string_view bytes);
std::string hex_encode_slice(const std::uint8_t* data, std::size_t length);

// Pairs of hexadecimal digits of either case (nothing else, no sign) whose
// bytes are valid UTF-8; the empty text decodes to the empty text.
std::optional<std::string> hex_decode_utf8(std::string_view text);

// "613a62.jsonl" for the namespace a:b.
std::string memory_file_name(std::string_view memory_namespace);

// The namespace a directory entry's name stands for: the extension after the
// last dot must be exactly "jsonl" and the stem must decode.
std::optional<std::string> namespace_of_memory_file(std::string_view file_name);

// Creates `dir` and its missing parents owner-only (0700), and takes group
// and other permissions from `dir` itself when it has them.
std::error_code create_owner_only_dirs(const std::filesystem::path& dir);

// Takes group and other permissions from an open file; the owner keeps what it had.
void make_owner_only(int fd) noexcept;

// The configured window as the store uses it: 1..2048.
std::size_t clamp_memory_window(std::uint64_t configured);

// Creates `dir` with its parents (owner-only), then appends `line` (which
// ends in its line feed) to `dir`/`file_name` with one write, so that lines
// of concurrent appends never interleave. The file is created owner-only,
// and an existing one made so at its first append by this process. A file whose last line was cut short (a crash
// during an earlier append) first gets the line feed it lacks, so the cut
// line cannot swallow this one.
std::expected<void, std::error_code> append_line_to_file(const std::filesystem::path& dir,
                                                         std::string_view file_name, std::string_view line);

// Copies the memory file of an older naming scheme (the hexadecimal form of
// the agent id) to the namespace's file: the file named by the id as given,
// or else by its decimal form without leading zeros. Only for an agent id of
// decimal digits, a non-blank namespace, an existing legacy file and a
// missing namespace file; the copy is complete before it gets its name and
// never replaces a file. Gives whether a copy was made; the error holds the
// file system's text.
std::expected<bool, Error> copy_legacy_memory_file(const std::filesystem::path& dir, std::string_view agent_id,
                                                   std::string_view memory_namespace);

}  // namespace vorn::memory
