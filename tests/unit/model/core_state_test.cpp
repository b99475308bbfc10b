/*
 * Exercises the shared mode state: switching between client and gateway, the epoch that counts
 * real changes, and the guidance dropped on the way into gateway mode. Tests drive switch_mode and
 * then look at the result through read_mode, which gives mode and epoch together, or through a
 * full snapshot. Most start from new_core_state; those that need a special beginning build a
 * SharedCoreState from a prepared CoreState. The last tests cover the text and JSON forms of a
 * mode.
 */
#include "model/core_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vorn::model {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// write_mode_change appends to its argument, so a fresh string is used for each call.
std::string compact(const ModeChange& c) {
  std::string out;
  write_mode_change(out, c);
  return out;
}

TEST(CoreState, NewStateStartsInItsModeAtEpochZero) {
  auto state = new_core_state(Mode::Gateway);
  // The extra parentheses keep the comma inside the braces from being read as a separator of macro
  // arguments.
  EXPECT_EQ(state->read_mode(), (ModeRead{Mode::Gateway, 0}));
  CoreState snap = state->snapshot_core_state();
  // This also fixes the defaults of CoreState: gateway mode at epoch 0, which later tests rely on
  // when they set only one field.
  EXPECT_EQ(snap, CoreState{});
  EXPECT_EQ(snap.tick_count, 0u);
  EXPECT_FALSE(snap.paused);
  EXPECT_FALSE(snap.degraded);
  EXPECT_FALSE(snap.guidance || snap.last_error || snap.last_action);
  EXPECT_EQ(new_core_state(Mode::Client)->read_mode().mode, Mode::Client);
}

TEST(CoreState, SwitchSequence) {
  auto state = new_core_state(Mode::Gateway);
  // Asking for the current mode is answered with changed false and the same epoch, so four
  // requests with two real changes end at epoch 2.
  struct Step {
    Mode to;
    const char* answer;
  } steps[] = {
      {Mode::Client, R"({"previous_mode":"gateway","current_mode":"client","changed":true,"mode_epoch":1})"},
      {Mode::Client, R"({"previous_mode":"client","current_mode":"client","changed":false,"mode_epoch":1})"},
      {Mode::Gateway, R"({"previous_mode":"client","current_mode":"gateway","changed":true,"mode_epoch":2})"},
      {Mode::Gateway, R"({"previous_mode":"gateway","current_mode":"gateway","changed":false,"mode_epoch":2})"},
  };
  for (const auto& s : steps) {
    const ModeChange c = state->switch_mode(s.to);
    EXPECT_EQ(compact(c), s.answer);
    EXPECT_EQ(state->read_mode(), (ModeRead{s.to, c.mode_epoch}));
  }
}

TEST(CoreState, EnteringGatewayClearsGuidanceAndClientKeepsIt) {
  CoreState initial;
  initial.guidance = GuidanceState{"hold the ruin", 3, std::nullopt};
  SharedCoreState state(initial);
  state.switch_mode(Mode::Gateway);  // no change: guidance stays
  EXPECT_TRUE(state.snapshot_core_state().guidance);
  state.switch_mode(Mode::Client);
  EXPECT_EQ(state.snapshot_core_state().guidance, initial.guidance);
  state.switch_mode(Mode::Gateway);
  EXPECT_FALSE(state.snapshot_core_state().guidance);
}

TEST(CoreState, EpochSaturatesAtTheLargestValue) {
  CoreState initial;
  // One below the limit, so the first change reaches it and later ones stay there. They still
  // report changed as true: at the limit the epoch alone no longer reveals a change.
  initial.mode_epoch = kMax - 1;
  SharedCoreState state(initial);
  EXPECT_EQ(state.switch_mode(Mode::Client), (ModeChange{Mode::Gateway, Mode::Client, true, kMax}));
  EXPECT_EQ(state.switch_mode(Mode::Gateway), (ModeChange{Mode::Client, Mode::Gateway, true, kMax}));
  EXPECT_EQ(state.switch_mode(Mode::Client), (ModeChange{Mode::Gateway, Mode::Client, true, kMax}));
  EXPECT_EQ(compact(state.switch_mode(Mode::Client)),
            R"({"previous_mode":"client","current_mode":"client","changed":false,"mode_epoch":18446744073709551615})");
}

TEST(CoreState, SnapshotIsACopy) {
  auto state = new_core_state(Mode::Gateway);
  // Copying the handle does not copy the state. The switch made through one handle shows up in the
  // other, while the snapshot taken before it keeps the old mode.
  auto other_handle = state;
  CoreState snap = state->snapshot_core_state();
  other_handle->switch_mode(Mode::Client);
  EXPECT_EQ(snap.mode, Mode::Gateway);
  EXPECT_EQ(state->read_mode(), (ModeRead{Mode::Client, 1}));
}

TEST(CoreState, EpochCountsEveryChangeAcrossThreads) {
  // A submission that sees epoch n and then n + 2 knows that the mode moved
  // away and back while it was under way; no change may be lost.
  // From gateway at epoch 0, an odd epoch means client mode; a read that
  // paired a mode with the epoch of another moment would break that.
  auto state = new_core_state(Mode::Gateway);
  std::atomic<int> torn_reads = 0;
  std::vector<std::thread> threads;
  // Four threads ask for 1000 switches each. Some requests may change nothing because another
  // thread has already set that mode, so the final epoch is not fixed and only its parity is
  // checked.
  for (int t = 0; t < 4; ++t) {
    // The handle is captured by value, so each thread holds its own; the counter is captured by
    // reference, which is valid because the threads are joined before it goes out of scope.
    threads.emplace_back([state, &torn_reads] {
      for (int i = 0; i < 1000; ++i) {
        state->switch_mode(i % 2 == 0 ? Mode::Client : Mode::Gateway);
        const ModeRead r = state->read_mode();
        // Another thread may switch between the two calls, so the read need not show this thread's
        // mode. Mode and epoch must still agree with each other.
        if ((r.mode_epoch % 2 == 1) != (r.mode == Mode::Client)) ++torn_reads;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn_reads, 0);
  CoreState snap = state->snapshot_core_state();
  EXPECT_EQ(snap.mode_epoch % 2, snap.mode == Mode::Gateway ? 0u : 1u);
  EXPECT_LE(snap.mode_epoch, 8000u);
}

TEST(ModeTexts, JsonAndLogForms) {
  EXPECT_EQ(mode_text(Mode::Client), "client");
  EXPECT_EQ(mode_text(Mode::Gateway), "gateway");
  EXPECT_EQ(mode_log_name(Mode::Client), "Client");
  EXPECT_EQ(mode_log_name(Mode::Gateway), "Gateway");
  EXPECT_EQ(mode_from_text("gateway"), Mode::Gateway);
  // Matching is exact: neither capital letters nor surrounding spaces are tolerated.
  EXPECT_FALSE(mode_from_text("Gateway"));
  EXPECT_FALSE(mode_from_text(" client"));
}

TEST(ModeTexts, ReadFromJson) {
  // A mode of nullopt marks a text that must fail, and message is compared only then. Both a plain
  // string and an object with a null value are accepted. Column 9 is the closing quote of
  // "Gateway", the ninth character.
  struct Case {
    const char* text;
    std::optional<Mode> mode;
    const char* message;
  } cases[] = {
      {R"("client")", Mode::Client, ""},
      {R"({"gateway":null})", Mode::Gateway, ""},
      {R"("Gateway")", std::nullopt, "unknown variant `Gateway`, expected `client` or `gateway` at line 1 column 9"},
      {"1", std::nullopt, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    auto m = read_mode_json(r);
    if (c.mode) {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(*m, *c.mode);
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace vorn::model
