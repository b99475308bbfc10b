/*
 * Turns the end of a submission into one structured log event. The outcome decides three things:
 * the short name in the outcome field, the sentence used as the message, and the level. outcome_of
 * brings the chain's submit stages into the same set of outcomes, so failures described by a stage
 * and results set directly by a backend share one vocabulary.
 */
#include "backend/submission_log.hpp"

#include <vector>

#include "platform/log.hpp"

namespace vorn::backend {

std::string_view outcome_name(SubmissionOutcome outcome) {
  // With no default case, compilers that check enum switches can point out an outcome that was
  // added without a name. The return after the switch serves values outside the listed ones.
  switch (outcome) {
    case SubmissionOutcome::Finalized: return "finalized";
    case SubmissionOutcome::Failed: return "failed";
    case SubmissionOutcome::Refused: return "refused";
    case SubmissionOutcome::TimedOut: return "timed_out";
    case SubmissionOutcome::Lost: return "lost";
    case SubmissionOutcome::NotSent: return "not_sent";
    case SubmissionOutcome::Accepted: return "accepted";
    case SubmissionOutcome::LandedLate: return "landed_late";
    case SubmissionOutcome::Expired: return "expired";
    case SubmissionOutcome::FateUnknown: return "fate_unknown";
    case SubmissionOutcome::Unjudged: return "unjudged";
  }
  return "";
}

// Seven stages map to seven of the eleven outcomes, and only Unknown changes its name, to
// FateUnknown. Finalized, Failed, Accepted and LandedLate have no stage, so callers set them
// directly, as the in-memory backend does with Accepted.
SubmissionOutcome outcome_of(chain::SubmitStage stage) {
  switch (stage) {
    case chain::SubmitStage::NotSent: return SubmissionOutcome::NotSent;
    case chain::SubmitStage::Refused: return SubmissionOutcome::Refused;
    case chain::SubmitStage::TimedOut: return SubmissionOutcome::TimedOut;
    case chain::SubmitStage::Lost: return SubmissionOutcome::Lost;
    case chain::SubmitStage::Expired: return SubmissionOutcome::Expired;
    case chain::SubmitStage::Unknown: return SubmissionOutcome::FateUnknown;
    case chain::SubmitStage::Unjudged: return SubmissionOutcome::Unjudged;
  }
  return SubmissionOutcome::NotSent;
}

namespace {

// Must stay in step with outcome_name: an outcome missing here would be logged with an empty
// message.
std::string_view message_of(SubmissionOutcome outcome) {
  switch (outcome) {
    case SubmissionOutcome::Finalized: return "transaction finalized";
    case SubmissionOutcome::Failed: return "transaction failed in its block";
    case SubmissionOutcome::Refused: return "transaction refused by the node";
    case SubmissionOutcome::TimedOut: return "transaction not finalized in time";
    case SubmissionOutcome::Lost: return "transaction status lost; it may still land";
    case SubmissionOutcome::NotSent: return "transaction not sent";
    case SubmissionOutcome::Accepted: return "transaction accepted";
    case SubmissionOutcome::LandedLate: return "transaction landed after its answer";
    case SubmissionOutcome::Expired: return "transaction lost by the node; its era ran out without it";
    case SubmissionOutcome::FateUnknown: return "transaction fate unknown; its era ran out and its nonce was used";
    case SubmissionOutcome::Unjudged: return "transaction finalized; its outcome could not be read in its block yet";
  }
  return "";
}

}  // namespace

void log_submission(const SubmissionLine& line) {
  // Fields are borrowed by the logger call, so absent ones are left out of
  // one list built in order.
  std::vector<log::Field> fields;
  fields.push_back({"event", "submission.done"});
  // Dereferencing the optional refers to the string inside line, which the caller keeps alive
  // until this function returns, so no copy is needed.
  if (line.agent_id) fields.push_back({"agent", *line.agent_id});
  fields.push_back({"action", line.action});
  if (line.tx_hash) fields.push_back({"tx_hash", *line.tx_hash});
  fields.push_back({"outcome", outcome_name(line.outcome)});
  if (line.block_hash) fields.push_back({"block", *line.block_hash});
  if (line.undecodable_event) fields.push_back({"undecodable_event", *line.undecodable_event});
  fields.push_back({"elapsed_ms", static_cast<std::uint64_t>(line.elapsed.count())});
  if (line.reason) fields.push_back({"reason", *line.reason});
  // Only these two log at info. LandedLate and Unjudged warn although the transaction reached a
  // block, because the result was late or could not be read.
  const bool done = line.outcome == SubmissionOutcome::Finalized || line.outcome == SubmissionOutcome::Accepted;
  const auto level = done ? spdlog::level::info : spdlog::level::warn;
  // A line with an agent and a hash but no block, undecodable event or reason carries event,
  // agent, action, tx_hash, outcome and elapsed_ms, in that order.
  log::event(level, log::kSubmit, message_of(line.outcome), fields);
}

}  // namespace vorn::backend
