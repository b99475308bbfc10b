#include "platform/keyed_warnings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace vorn::log {
namespace {

using namespace std::chrono_literals;

// A key's lines are written when its reads start failing, then once a
// minute with the failures held back; another key is not held back by the
// first, and a read that succeeds starts the key over.
TEST(KeyedWarnings, OnceWhenAKeyStartsFailingThenOnceAMinuteUntilItsReadSucceeds) {
  KeyedWarnings warnings;
  const auto t0 = KeyedWarnings::Clock::time_point{} + 1h;
  using Held = std::optional<std::uint64_t>;
  struct Step {
    const char* key;
    KeyedWarnings::Clock::duration at;
    bool succeeded;
    Held written;  // for a failure: none when held back, else the count held back
  } steps[] = {
      {"a b", 0s, false, 0},
      {"a b", 1s, false, {}},
      {"a c", 2s, false, 0},
      {"a b", 59s, false, {}},
      {"a b", 60s, false, 2},
      {"a b", 61s, false, {}},
      {"a c", 62s, false, 0},
      {"a b", 62s, true, {}},
      {"a b", 63s, false, 0},
      {"a b", 64s, false, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at / 1s) + " s");
    if (s.succeeded) {
      warnings.succeeded(s.key);
    } else {
      EXPECT_EQ(warnings.failed(s.key, t0 + s.at), s.written);
    }
  }
}

}  // namespace
}  // namespace vorn::log
