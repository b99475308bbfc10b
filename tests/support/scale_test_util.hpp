/*
 * Turns hex text and fixture files into byte vectors for tests, bytes back into lower-case hex,
 * and an error chain into a list of messages that can be compared in one go. Fixture paths hang
 * off the source folder, and a fixture that cannot be opened throws instead of passing as empty.
 */
#pragma once
// Small helpers of the SCALE, metadata and chain codec tests.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vorn::test {

inline std::vector<std::uint8_t> unhex(std::string_view s) {
  if (s.starts_with("0x")) s.remove_prefix(2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex in test data");
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    // The first digit of a pair is the high half: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<std::uint8_t>(nib(s[i]) * 16 + nib(s[i + 1])));
  }
  return out;
}

template <typename Bytes>
std::string hex(const Bytes& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    // The cast comes before the shift because a plain char may be negative and would index before
    // the table.
    out += digits[static_cast<std::uint8_t>(x) >> 4];
    out += digits[static_cast<std::uint8_t>(x) & 15];
  }
  return out;
}

inline std::string source_dir() {
  const char* env = std::getenv("VORN_SOURCE_DIR");
  // An empty variable counts as unset; the macro comes next, then the working directory.
  if (env != nullptr && *env != '\0') return env;
#ifdef VORN_SOURCE_DIR
  return VORN_SOURCE_DIR;
#else
  return ".";
#endif
}

inline std::vector<std::uint8_t> read_fixture(const std::string& relative) {
  std::ifstream in(source_dir() + "/tests/fixtures/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + relative);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The messages of an error chain, outermost first.
inline std::vector<std::string> levels(const Error& e) {
  std::vector<std::string> out;
  for (const Error* x = &e; x != nullptr; x = x->cause()) out.push_back(x->message());
  return out;
}

}  // namespace vorn::test
