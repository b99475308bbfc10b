#pragma once
// One log line for every transaction the gateway submits, beside the events
// of the route and of the tasks: the agent, the action, the transaction's
// hash, how it ended and how long that took. INFO when it was finalized or
// accepted, WARN for every other end; target vorn_standalone_api::submit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/submission.hpp"

namespace vorn::backend {

enum class SubmissionOutcome : std::uint8_t {
  Finalized,  // in a finalized block, applied
  Failed,     // in a finalized block, refused by the runtime (or its outcome unreadable)
  Refused,    // refused, dropped or found invalid by the node
  TimedOut,   // not finalized in time
  Lost,       // its status watch ended: fate unknown
  NotSent,    // it ended before reaching the node
  Accepted,   // taken by the in-memory stand-in: nothing was sent
  LandedLate, // found in a finalized block after its answer said its fate was unknown
  Expired,    // taken by the node and lost: its era ran out without it
  FateUnknown,  // its era ran out unseen, yet its nonce was used: nothing more can tell
  Unjudged,     // in a finalized block whose events could not be read or decoded in time
};

// "finalized", "failed", "refused", "timed_out", "lost", "not_sent",
// "accepted", "landed_late", "expired", "fate_unknown", "unjudged".
std::string_view outcome_name(SubmissionOutcome outcome);

SubmissionOutcome outcome_of(chain::SubmitStage stage);

struct SubmissionLine {
  std::optional<std::string_view> agent_id;  // none for a registration that gave no agent
  std::string_view action;
  std::optional<std::string_view> tx_hash;  // none when the node never took it
  SubmissionOutcome outcome = SubmissionOutcome::Finalized;
  std::chrono::milliseconds elapsed{0};
  std::optional<std::string_view> reason;  // why it did not end finalized
  // Unjudged: the block holding it, and the event there that could not be
  // decoded, when that was why.
  std::optional<std::string_view> block_hash = std::nullopt;
  std::optional<std::uint64_t> undecodable_event = std::nullopt;
};

void log_submission(const SubmissionLine& line);

// Time since construction, for `elapsed`.
class SubmissionClock {
 public:
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace vorn::backend
