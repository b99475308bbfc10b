/*
 * Carries out the gateway's submissions to the chain and its small account and EVM queries, and
 * turns failed steps into the errors and log lines others see. A submission builds a runtime call,
 * hands it to `chain::submit_with_signer` with the shared signer and nonces, and logs how it
 * ended. When the fate stays open, the follow-ups take over and log a second line later. Failures
 * pass through `read_failure` and `submit_failure`, which keep the full cause while shortening the
 * text. Mutexes guard the cached economy and the nonce read-ahead, and neither is held across a
 * co_await.
 */
#include "backend/upstream_backend.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "actions/chain_call.hpp"
#include "actions/validation.hpp"
#include "backend/evm_forward.hpp"
#include "backend/submission_log.hpp"
#include "chain/fate_search.hpp"
#include "chain/game_constants.hpp"
#include "chain/helpers.hpp"
#include "chain/storage_access.hpp"
#include "platform/http_client/http_client.hpp"
#include "platform/json/reader.hpp"
#include "platform/log.hpp"
#include "settings/text.hpp"

namespace vorn::backend {

using chain::ChainError;

std::optional<std::string> ws_url_to_http(std::string_view url) {
  std::string_view t = settings::trim_unicode(url);
  if (t.starts_with("ws://")) return "http://" + std::string(t.substr(5));
  if (t.starts_with("wss://")) return "https://" + std::string(t.substr(6));
  return std::nullopt;
}

std::expected<json::u128, ChainError> parse_gas_balance(const json::Value& answer) {
  const json::Value* result = answer.find("result");
  if (result == nullptr || !result->is_string()) return std::unexpected(ChainError::read_failed("eth_getBalance missing result"));
  // After the prefixes one plus sign is accepted, and then at least one digit must follow. Without
  // a sign, empty digits read as zero: "0x" gives 0, but "0x+" is an error.
  std::string_view t = result->as_string();
  while (t.starts_with("0x")) t.remove_prefix(2);
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.empty()) return std::unexpected(ChainError::read_failed("parse balance failed: invalid digit found in string"));
  }
  json::u128 value = 0;
  bool saturated = false;
  for (char c : t) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::unexpected(ChainError::read_failed("parse balance failed: invalid digit found in string"));
    // Tested before the shift, because a set bit among the top four would be pushed out by it. 32
    // digits of f still fit; a 1 followed by 32 zeros has reached 2^124 after 32 digits, so its
    // last digit saturates. The loop goes on afterwards so that a bad digit further along is still
    // an error.
    if (value >> 124 != 0) saturated = true;
    if (!saturated) value = value << 4 | static_cast<unsigned>(d);
  }
  return saturated ? ~json::u128{0} : value;
}

namespace {

// The id a registration event of the transaction carries, when the runtime
// emits one.
std::optional<std::uint64_t> registered_agent_id(const std::vector<chain::BlockEvent>& events) {
  // The first matching event with a usable id wins. An id of another kind, or one above 64 bits,
  // is passed over rather than cut down, and the search goes on.
  for (const chain::BlockEvent& e : events) {
    if (e.pallet != "Agent" || e.variant != "AgentRegistered") continue;
    const scale::Value* id = e.field_or_at("agent_id", 0);
    if (id != nullptr && id->kind() == scale::Value::Kind::UInt && id->as_uint() <= UINT64_MAX) {
      return static_cast<std::uint64_t>(id->as_uint());
    }
  }
  return std::nullopt;
}

// A transaction answered with its fate unknown is followed on its chain
// until its era ends there, so that the log tells its fate once it is known:
// a late landing, an expired one, or one that stays unknown; a
// registration's line names the agent it made.
void follow_late_landing(chain::FateFollowUp* follow_ups, const chain::SubmitFailure& f,
                         std::optional<std::string> agent, std::string action, SubmissionClock clock) {
  // A failure without `unsettled` has nothing to follow, so its submission line stays the last
  // word on it.
  if (!f.unsettled || follow_ups == nullptr) return;
  // A missing agent is what marks a registration here; it is noted before the capture below moves
  // `agent` away.
  const bool registration = !agent;
  // The callback can run long after the submitting coroutine has ended, so it owns its strings.
  // The clock is copied with its start time, so `elapsed` in the later line still counts from the
  // submission itself.
  follow_ups->follow(*f.unsettled, [agent = std::move(agent), action = std::move(action), clock, registration](
                                       const chain::Tracked& t, const chain::SubmitReceipt& receipt) {
    if (t.fate != chain::Fate::Found) {
      const std::string why = chain::verdict_text(t);
      log_submission({agent, action, receipt.extrinsic_hash,
                      t.fate == chain::Fate::NotIncluded ? SubmissionOutcome::Expired : SubmissionOutcome::FateUnknown,
                      clock.elapsed(), why});
      return;
    }
    // The log line borrows its text, so the id found in the events needs a string that lives until
    // the call below. A registration without a usable event is logged with no agent.
    std::optional<std::string> named = agent;
    if (registration) {
      if (auto id = registered_agent_id(receipt.events)) named = std::to_string(*id);
    }
    // A late landing gets this outcome whether the runtime applied the call or refused it;
    // `receipt.error` as the reason is what tells the two apart.
    log_submission({named, action, receipt.extrinsic_hash, SubmissionOutcome::LandedLate, clock.elapsed(),
                    receipt.error});
  });
}

// The line of a submission that ended before a receipt, with what is known
// of where its chain holds it. Borrows its arguments.
SubmissionLine failure_line(std::optional<std::string_view> agent, std::string_view action,
                            const chain::SubmitFailure& f, const SubmissionClock& clock, std::string_view why) {
  // The line holds views into `f` and `why`, so both must stay alive and unmoved until it has been
  // logged.
  SubmissionLine line{agent, action, f.tx_hash, outcome_of(f.stage), clock.elapsed(), why};
  line.block_hash = f.block_hash;
  if (f.undecodable_event) line.undecodable_event = *f.undecodable_event;
  return line;
}

// How long a nonce asked ahead of a submission is taken for it; the node may
// learn of other transactions of the signer meanwhile.
constexpr std::chrono::seconds kAheadFresh{5};

// A signed 32-bit setting as the unsigned pattern the chain's u32 holds.
scale::Value coordinate_pattern(std::int32_t v) { return scale::Value::uint(static_cast<std::uint32_t>(v)); }

}  // namespace

namespace {

// Copies the cause into shared ownership, because the ChainError that receives it outlives the
// Error it came from. Null when there is no cause.
std::shared_ptr<const Error> cause_of(const Error& e) {
  return e.cause() != nullptr ? std::make_shared<const Error>(*e.cause()) : nullptr;
}

}  // namespace

std::string read_failure_text(const Error& e) {
  const Error* why = &e;
  const Error* above = nullptr;  // the step whose cause `why` is
  // Walks down to the first error a caller can act on. Comparing the returned pointer with `why`
  // asks whether this very error is the failure, not whether one lies deeper. For causes A, B, C
  // and then a node error N, the walk ends at N with `above` at C, and the text becomes "A: C: N";
  // B is left to the log.
  while (why != nullptr && chain::link_failure(*why) != why && chain::untold_chain(*why) != why &&
         !rpc::unanswered(*why) && !rpc::node_error(*why)) {
    above = why;
    why = why->cause();
  }
  // No cause of those kinds was found, so the caller is told the failed step alone.
  if (why == nullptr) return e.message();
  if (why == &e) return e.chain();
  // The node's answer is read beside the request it answered.
  if (rpc::node_error(*why) && above != &e) return e.message() + ": " + above->message() + ": " + why->chain();
  return e.message() + ": " + why->chain();
}

ChainError UpstreamGameBackend::read_failure(const Error& e) {
  // The whole error goes to the log before the text is shortened, and the answer keeps what lies
  // beneath the step as its cause.
  failures_.report("chain read failed", e);
  ChainError out = ChainError::read_failed(read_failure_text(e));
  out.cause = cause_of(e);
  return out;
}

// Puts the step on top of the cause, so the text starts with what was being done. The result has
// the same shape as in the other overload: the step in the message, the rest in `cause`.
ChainError UpstreamGameBackend::read_failure(std::string step, const Error& cause) {
  Error e(std::move(step), cause);
  failures_.report("chain read failed", e);
  ChainError out = ChainError::read_failed(read_failure_text(e));
  out.cause = std::make_shared<const Error>(cause);
  return out;
}

// Its submission line carries the whole chain already.
ChainError UpstreamGameBackend::submit_failure(chain::SubmitFailure f) {
  // The answer names the failed step. The hash and the fate flag travel with it, so that a caller
  // can tell a transaction that may still land from one that has ended, before deciding to send
  // again.
  ChainError e = ChainError::submit_failed(f.error.message());
  e.tx_hash = std::move(f.tx_hash);
  e.fate_unknown = chain::leaves_fate_unknown(f.stage);
  e.cause = cause_of(f.error);
  return e;
}

ChainError UpstreamGameBackend::submit_failure(std::string step, const Error& cause) {
  // Serves steps that fail before a transaction exists. No submission line is written for those,
  // so the failure is logged here. The step is copied into the log's error first and moved into
  // the answer afterwards.
  failures_.report("chain submit failed", Error(step, cause));
  ChainError out = ChainError::submit_failed(std::move(step));
  out.cause = std::make_shared<const Error>(cause);
  return out;
}

model::EconomySummary UpstreamGameBackend::economy_at(const chain::AnchoredView& view) {
  std::lock_guard lock(economy_mutex_);
  // Constants handed in at construction have a spec version but no metadata yet, so the first view
  // with the same version is adopted without reading again. Later the pointers are compared;
  // holding the shared pointer keeps the old address from being reused by other metadata.
  if (economy_spec_ == view.spec_version && (!economy_metadata_ || economy_metadata_ == view.metadata)) {
    economy_metadata_ = view.metadata;
    return economy_;
  }
  std::string failure;
  model::EconomySummary read = chain::derive_game_constants(view.metadata.get(), p_.chain.client->kind(), &failure);
  if (failure.empty()) {
    economy_ = read;
  } else {
    log::warn(log::kChain, "the game constants of a new runtime cannot be read; keeping the last ones",
              {{"spec_version", view.spec_version}, {"reason", failure}});
  }
  // Recorded even when the read failed. If version 8 cannot be read, the values of version 7 stay,
  // and later calls at version 8 return them at once instead of failing and warning on each
  // snapshot.
  economy_spec_ = view.spec_version;
  economy_metadata_ = view.metadata;
  return economy_;
}

boost::asio::awaitable<void> UpstreamGameBackend::submission_ahead() {
  auto executor = co_await boost::asio::this_coro::executor;
  // The read is started but not awaited here, so the caller can go on to its own snapshot
  // meanwhile. The lock is taken after the last suspension, and a read-ahead nobody has taken yet
  // is replaced.
  auto ahead = chain::NonceReadAhead::start(executor, p_.chain.client, *p_.chain.signer, *p_.chain.nonces);
  std::lock_guard lock(ahead_mutex_);
  ahead_ = std::move(ahead);
}

Async<model::SubmitResult> UpstreamGameBackend::submit_action(model::ActionRequest request) {
  // Started before any read, so the logged time covers the snapshot and the nonce read as well as
  // the submission.
  const SubmissionClock clock;
  // Logs and returns the error for an end before anything was sent. The text is taken first,
  // because the error is moved into the answer.
  auto not_sent = [&](ChainError e) {
    const std::string why = e.display();
    log_submission({request.agent_id, request.action, std::nullopt, SubmissionOutcome::NotSent, clock.elapsed(), why});
    return std::unexpected(std::move(e));
  };
  // The nonce read goes out beside the snapshot's reads: neither needs the
  // other. Asked already beside the caller's own snapshot when fresh.
  std::shared_ptr<chain::NonceReadAhead> read_ahead;
  {
    std::lock_guard lock(ahead_mutex_);
    // Taking it out under the lock means one read-ahead serves one submission: a second one
    // arriving at the same time finds null and starts its own.
    read_ahead = std::exchange(ahead_, nullptr);
  }
  // One asked 3 seconds ago is used; one asked 6 seconds ago is dropped and a new read started.
  if (read_ahead == nullptr || chain::NonceReadAhead::Clock::now() - read_ahead->asked_at() > kAheadFresh) {
    auto executor = co_await boost::asio::this_coro::executor;
    read_ahead = chain::NonceReadAhead::start(executor, p_.chain.client, *p_.chain.signer, *p_.chain.nonces);
  }
  // Its content is not used below. It stops an unknown agent before anything is signed, and as a
  // side effect it updates the behaviour state remembered for that agent.
  auto snapshot = co_await submission_snapshot(request.agent_id);
  if (!snapshot) co_return not_sent(std::move(snapshot.error()));
  auto agent_id = chain::parse_agent_id(request.agent_id);
  if (!agent_id) co_return not_sent(std::move(agent_id.error()));
  // A blank action is answered as a result that was not accepted, with a code and reason, while
  // the other ends before sending come back as errors.
  if (settings::trim_unicode(request.action).empty()) {
    model::SubmitResult empty;
    empty.accepted = false;
    empty.code = model::ErrorCode::ChainSubmitFailed;
    empty.reason = "empty action";
    log_submission({request.agent_id, request.action, std::nullopt, SubmissionOutcome::NotSent, clock.elapsed(),
                    *empty.reason});
    co_return empty;
  }
  auto call = actions::action_chain_call(request.action, *agent_id, request.payload);
  if (!call) co_return not_sent(ChainError::submit_failed(std::move(call.error())));
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto submit = chain::submit_with_signer(*p_.chain.client, *p_.chain.signer, *p_.chain.nonces, *call,
                                          std::move(read_ahead), p_.chain.follow_ups.get());
  auto receipt = co_await std::move(submit);
  if (!receipt) {
    // `f` refers into `receipt`, so the log line and the follow-up must come before
    // `submit_failure`, which moves the failure's parts out.
    const chain::SubmitFailure& f = receipt.error();
    const std::string why = f.error.chain();
    log_submission(failure_line(request.agent_id, request.action, f, clock, why));
    follow_late_landing(p_.chain.follow_ups.get(), f, request.agent_id, request.action, clock);
    co_return std::unexpected(submit_failure(std::move(receipt.error())));
  }
  model::SubmitResult out;
  // A call the runtime refused is still a result, not an error: the transaction is in a block and
  // has a hash. `reason` is filled either way, with the error when there is one and the status
  // text otherwise.
  out.accepted = receipt->success;
  if (!receipt->success) out.code = model::ErrorCode::ChainSubmitFailed;
  out.reason = receipt->error ? *receipt->error : receipt->status;
  out.tx_hash = receipt->extrinsic_hash;
  log_submission({request.agent_id, request.action, receipt->extrinsic_hash,
                  receipt->success ? SubmissionOutcome::Finalized : SubmissionOutcome::Failed, clock.elapsed(),
                  receipt->error});
  co_return out;
}

Async<std::string> UpstreamGameBackend::register_agent() {
  chain::ChainClient& client = *p_.chain.client;
  auto view = co_await client.anchor();
  if (!view) co_return std::unexpected(submit_failure("anchor to current block", view.error()));
  // Read as a fallback for the new agent's id. A failure in these steps ends the call before the
  // submission clock starts, and `submit_failure` logs it.
  auto next = co_await client.fetch_or_default(*view, "Agent", "NextAgentId", {});
  if (!next) co_return std::unexpected(submit_failure("fetch next agent id", next.error()));
  auto read_id = chain::decode_u64_value(std::move(next->bytes));
  if (!read_id) co_return std::unexpected(submit_failure("decode next agent id", read_id.error()));

  // Negative spawn coordinates keep their bit pattern: -1 goes out as 4294967295.
  chain::RuntimeCall call{"Agent", "register_agent",
                          {scale::Value::variant("None"), coordinate_pattern(p_.spawn_x), coordinate_pattern(p_.spawn_y)}};
  const SubmissionClock clock;
  // Passes no read-ahead, so one waiting in `ahead_` is left for the next action.
  auto submit = chain::submit_with_signer(client, *p_.chain.signer, *p_.chain.nonces, call, nullptr,
                                          p_.chain.follow_ups.get());
  auto receipt = co_await std::move(submit);
  if (!receipt) {
    const chain::SubmitFailure& f = receipt.error();
    const std::string why = f.error.chain();
    log_submission(failure_line(std::nullopt, "register_agent", f, clock, why));
    // The missing agent makes the follow-up treat this as a registration and look for the new id
    // in the events.
    follow_late_landing(p_.chain.follow_ups.get(), f, std::nullopt, "register_agent", clock);
    co_return std::unexpected(submit_failure(std::move(receipt.error())));
  }
  // Unlike a refused action, a refused registration is an error, since there is no id to return.
  if (!receipt->success) {
    log_submission({std::nullopt, "register_agent", receipt->extrinsic_hash, SubmissionOutcome::Failed,
                    clock.elapsed(), receipt->error});
    co_return std::unexpected(ChainError::submit_failed(receipt->error.value_or("register agent failed")));
  }
  // Another registrant may have taken the id read before; the event knows.
  std::string id = std::to_string(registered_agent_id(receipt->events).value_or(*read_id));
  log_submission({id, "register_agent", receipt->extrinsic_hash, SubmissionOutcome::Finalized, clock.elapsed(),
                  std::nullopt});
  co_return id;
}

Async<model::ValidateResult> UpstreamGameBackend::validate_action(const model::AgentSnapshot& snapshot,
                                                                  const model::ActionRequest& request) {
  // Judges the request against the list in the given snapshot, without a chain read. Both
  // arguments are references, so they must live until the coroutine has finished.
  co_return actions::validate_action_payload(snapshot.agent_id, request, snapshot.allowed_actions);
}

Async<std::vector<model::WorldMessage>> UpstreamGameBackend::recent_messages(std::size_t limit) {
  // Nothing is awaited: the messages come from the shared store, asked with the client's current
  // chain generation.
  auto got = chain::read_recent_messages(*p_.chain.messages, limit, p_.chain.client->chain_generation());
  if (!got) co_return std::unexpected(read_failure(got.error()));
  std::vector<model::WorldMessage> out;
  out.reserve(got->size());
  for (chain::ChainMessage& m : *got) out.push_back(chain::to_world_message(std::move(m)));
  co_return out;
}

Async<std::optional<std::string>> UpstreamGameBackend::active_agent_of_signer() {
  const chain::UpstreamSigner& signer = *p_.chain.signer;
  // The signer's kind must match the chain's before its account can serve as a key. A mismatch is
  // answered before any read goes out.
  const bool pairs = p_.chain.frontier ? signer.kind() == chain::UpstreamSigner::Kind::Eth
                                       : signer.kind() == chain::UpstreamSigner::Kind::Sr25519;
  if (!pairs) {
    co_return std::unexpected(
        ChainError::read_failed("active agent lookup requires native+sr25519 or frontier+eth signer"));
  }
  const std::vector<std::uint8_t> account = signer.account_id();
  const std::vector<scale::Value> keys{chain::account_key(account)};
  auto view = co_await p_.chain.client->anchor(chain::read_waits());
  if (!view) co_return std::unexpected(read_failure("anchor current block", view.error()));
  auto value = co_await p_.chain.client->fetch(*view, "Agent", "ActiveAgentByOwner", keys);
  if (!value) co_return std::unexpected(read_failure("fetch ActiveAgentByOwner", value.error()));
  // Two levels: a failed read was handled above, while a missing entry means the owner has no
  // active agent, which is a successful empty answer.
  if (!*value) co_return std::optional<std::string>();
  auto id = chain::decode_u64_value(std::move(**value));
  if (!id) co_return std::unexpected(read_failure("decode ActiveAgentByOwner value", id.error()));
  co_return std::optional<std::string>(std::to_string(*id));
}

Async<std::optional<json::u128>> UpstreamGameBackend::gas_balance() {
  // Without an EVM address or an HTTP endpoint there is no balance to ask for, which is answered
  // as none rather than as an error.
  if (!p_.chain.evm_address || !p_.node_http_url) co_return std::optional<json::u128>();
  http_client::Request req;
  req.url = *p_.node_http_url;
  req.headers = {{"Content-Type", "application/json"}};
  // "latest" asks for the balance at the node's newest block, so it need not match the finalized
  // block a snapshot was read at.
  json::Value body(json::Object{{"id", json::Value(1)},
                                {"jsonrpc", json::Value("2.0")},
                                {"method", json::Value("eth_getBalance")},
                                {"params", json::Value(json::Array{json::Value(*p_.chain.evm_address), json::Value("latest")})}});
  req.body = json::to_compact(body);
  // The node's HTTP side is bounded like every other chain request.
  req.total_timeout = std::chrono::milliseconds(30'000);
  // The request is moved into the job, which runs on the blocking pool so that the HTTP wait does
  // not hold up the coroutine's executor.
  auto send = [req = std::move(req)] { return http_client::send(req); };
  auto got = co_await async::run_blocking(*p_.pool, std::move(send));
  if (!got) co_return std::unexpected(read_failure(Error(got.error().message)));
  auto parsed = json::parse(http_client::utf8_lossy(got->body));
  if (!parsed) co_return std::unexpected(read_failure(Error(parsed.error().message())));
  // A JSON-RPC error answer has no "result" and so ends here as a missing result. This error is
  // returned as it is, without a line in the failure log.
  auto balance = parse_gas_balance(*parsed);
  if (!balance) co_return std::unexpected(balance.error());
  co_return std::optional<json::u128>(*balance);
}

Async<json::Value> UpstreamGameBackend::evm_json_rpc(const json::Value& body) {
  // The job owns copies of the endpoint and the body, since it runs on another thread. A missing
  // endpoint is passed along for `forward_evm_json_rpc` to answer.
  auto forward = [endpoint = p_.node_http_url, body] { return forward_evm_json_rpc(endpoint, body); };
  co_return co_await async::run_blocking(*p_.pool, std::move(forward));
}

}  // namespace vorn::backend
