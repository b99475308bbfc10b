#pragma once
// The `.env` file: KEY=VALUE lines that complete the process environment
// before the command line is read. Loading never fails: a missing or
// unreadable file is skipped, and a line the parser rejects ends the loading
// with the assignments before it kept.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::settings {

struct DotenvParse {
  // The assignments in file order, up to the first rejected line.
  std::vector<std::pair<std::string, std::string>> assignments;
  // The 1-based number of the rejected line, when one was rejected.
  std::optional<std::size_t> rejected_line;
};

// Grammar, one assignment per line:
//   [export ]KEY=VALUE   KEY: a letter or "_", then letters, digits, "_" or "."
//   VALUE: 'single quoted' (taken as written), "double quoted" (escapes \n \" \\),
//          or unquoted (up to an inline " #" comment, trimmed)
// Blank lines and lines starting with "#" are skipped; a line that is not
// valid UTF-8 is rejected.
DotenvParse parse_dotenv(std::string_view text);

// The first regular file named ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Finds `.env` from `start` upward and sets each of its assignments that the
// environment does not already hold with a valid UTF-8 value. Silent.
void load_dotenv_from(const std::filesystem::path& start);

// load_dotenv_from the current working directory.
void load_dotenv();

}  // namespace vorn::settings
