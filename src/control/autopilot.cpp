/*
 * Runs the autopilot loop from start to stop. start_autopilot turns the start values into
 * LoopValues and gives start_run a factory for autopilot_loop, which runs run_ticks inside
 * run_to_end and logs how it ended from a shared LoopEnd. Within a tick the order matters: take
 * the submit lock, check the mode, read the snapshot, choose, submit, record the turn, release the
 * lock, then sleep. Status writes are made under the cell's write lock and only while the run
 * still owns it, so a replaced loop cannot overwrite its successor.
 */
#include "control/autopilot.hpp"

#include <algorithm>
#include <utility>

#include "control/submit_pipeline.hpp"
#include "control/task_support.hpp"
#include "memory/turn_record.hpp"
#include "platform/log.hpp"

namespace vorn::control {

namespace asio = boost::asio;
using model::ApiError;

namespace {

// Derived once at start, so ticks neither parse the policy name nor apply the floor again; the
// start values keep both as sent.
struct LoopValues {
  AutopilotStartValues start;
  std::uint8_t policy_id = 0;
  std::uint64_t tick_ms = kAutopilotMinTickMs;
};

// Tries heartbeat, renew, harvest and move in that order. An action that is due but not listed
// falls through to the next, and no match means no action this tick.
std::optional<ChosenAction> basic_survival(const model::AgentSnapshot& s, const std::vector<std::string>& list,
                                           ChaCha12Rng& rng) {
  if (heartbeat_due(s) && is_listed(list, "submit_heartbeat")) return ChosenAction{"submit_heartbeat", json::object()};
  // Thirty percent of hp_max, rounded down, with the product widened to 64 bits and capped before
  // the division. With hp_max 105 it is 315 / 10 = 31, so hp 30 is low and 31 is not.
  const std::uint64_t hp_floor = std::min<std::uint64_t>(std::uint64_t{s.hp_max} * 3, UINT32_MAX) / 10;
  // A NaN on either side counts as a short balance.
  if (s.hp < hp_floor && is_listed(list, "renew") && s.native_balance >= 1.5 * s.economy.renew_cost_vorn) {
    // Needs one and a half times the cost in hand: at cost 10, a balance of 15 renews and 14 falls
    // through to harvest.
    return ChosenAction{"renew", json::object()};
  }
  if (is_listed(list, "harvest")) return ChosenAction{"harvest", json::object()};
  if (is_listed(list, "move")) return random_move(rng);
  return std::nullopt;
}

// How a loop ended, for its last log line.
struct LoopEnd {
  // The default stands for a requested stop, so those exits from run_ticks need not touch it.
  std::string_view reason = "stopped";  // "stopped", "client_mode", "read_failed", "no_randomness" or "fault"
  std::string error;
  std::uint64_t submitted = 0;  // by this loop
};

void emit_started(const LoopValues& v) {
  log::info(log::kAutopilot, "autopilot started",
            {{"event", "autopilot.started"},
             {"agent", v.start.agent_id},
             {"policy", v.start.policy},
             {"tick_ms", v.tick_ms}});
}

void emit_step(std::string_view action, const model::SubmitResult& result) {
  const std::string_view hash = result.tx_hash ? std::string_view(*result.tx_hash) : std::string_view("none");
  log::event(result.accepted ? spdlog::level::info : spdlog::level::warn, log::kAutopilot, "autopilot step submitted",
             {{"event", "autopilot.step"}, {"action", action}, {"tx_hash", hash}, {"accepted", result.accepted}});
}

void emit_stopped(const LoopValues& v, const LoopEnd& end) {
  const auto level = end.reason == "stopped" ? spdlog::level::info : spdlog::level::warn;
  // A client_mode end sets no error text, so it is logged by its reason alone.
  if (end.error.empty()) {
    log::event(level, log::kAutopilot, "autopilot stopped",
               {{"event", "autopilot.stopped"},
                {"agent", v.start.agent_id},
                {"reason", end.reason},
                {"submitted", end.submitted}});
  } else {
    log::event(level, log::kAutopilot, "autopilot stopped",
               {{"event", "autopilot.stopped"},
                {"agent", v.start.agent_id},
                {"reason", end.reason},
                {"submitted", end.submitted},
                {"error", end.error}});
  }
}

// Writes `last_error` when the loop still owns the status.
asio::awaitable<void> set_last_error(StatusCell<AutopilotStatus>& cell, const TaskRun& run, const std::string& error) {
  // Ownership is checked and the error written under one hold of the lock, so no other writer can
  // take over in between.
  auto guard = co_await cell.lock.write();
  if (detail::owns_status(cell, run)) cell.value.last_error = error;
}

asio::awaitable<void> run_ticks(const AutopilotControl& control, const LoopValues& v, const TaskRun& run,
                                LoopEnd& end) {
  StatusCell<AutopilotStatus>& cell = *control.status;
  const AutopilotStartValues& s = v.start;
  {
    // The inner block drops this lock before the first tick, because set_last_error and the
    // counter update take it again.
    auto guard = co_await cell.lock.write();
    if (detail::owns_status(cell, run)) cell.value = AutopilotStatus{true, s.policy, false, std::nullopt, 0, s.agent_id};
  }

  for (;;) {
    if (run.stop_requested()) co_return;
    auto submit_guard = co_await control.submit_lock->lock();
    // Checked again because a stop may arrive while this loop waits for the lock.
    if (run.stop_requested()) co_return;
    if (s.core->read_mode().mode == model::Mode::Client) {
      const std::string error(kAutopilotClientMode);
      end.reason = "client_mode";
      co_await set_last_error(cell, run, error);
      co_return;
    }
    auto snapshot = co_await s.backend->agent_snapshot(s.agent_id);
    // A failed read ends the loop, unlike a failed submission, which is only noted before the next
    // tick.
    if (!snapshot) {
      const std::string error = snapshot.error().display();
      end.reason = "read_failed";
      end.error = error;
      co_await set_last_error(cell, run, error);
      co_return;
    }
    auto rng = ChaCha12Rng::from_os_random();
    if (!rng) {
      const std::string error = rng.error().message();
      end.reason = "no_randomness";
      end.error = error;
      co_await set_last_error(cell, run, error);
      co_return;
    }

    if (auto choice = choose_autopilot_action(v.policy_id, *snapshot, s.use_fsm_allowed, *rng)) {
      // Copied first, since the request below takes the string and the step log still needs it.
      const std::string action = choice->action;
      model::ActionRequest request{s.agent_id, std::move(choice->action), std::move(choice->payload), "autopilot"};
      // Read before the pipeline runs, so the turn carries the epoch from before the submission
      // even if the mode changes meanwhile.
      const std::uint64_t mode_epoch = s.core->read_mode().mode_epoch;
      // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
      auto pipeline = run_submit_pipeline(std::move(request), s.core, s.backend, ValidationMode::Backend);
      auto outcome = co_await std::move(pipeline);
      if (outcome) {
        emit_step(action, outcome->submit_result);
        ++end.submitted;
        {
          // A loop replaced during its submission still raises its own submitted count, but leaves
          // the shared counter to the newer loop.
          auto guard = co_await cell.lock.write();
          // Counted for this loop only while it is the newest one.
          if (cell.generation == run.generation()) control.iterations->fetch_add(1);
        }
        json::Value turn_detail = json::object();
        turn_detail.set("policy", s.policy);
        memory::TurnRecord record =
            memory::build_turn_record("autopilot_submit", std::move(turn_detail), &outcome->snapshot_before,
                                      &outcome->snapshot_after, &outcome->submit_result, std::nullopt, mode_epoch,
                                      s.memory_compact);
        // Awaited with the submit lock still held, so the turn is handled before another holder
        // can submit.
        auto append = detail::append_turn(s.memory, s.blocking_pool, s.memory_namespace, std::move(record));
        co_await std::move(append);
      } else {
        const std::string error = outcome.error().message;
        emit_autopilot_submit_err(error);
        co_await set_last_error(cell, run, error);
      }
      // Comes after the turn or the error is stored, so a tick that submitted finishes its
      // bookkeeping first.
      co_await resume_cancellation();
    }
    // Released before the pause, so other submitters are not held up while this loop sleeps.
    submit_guard.unlock();

    if (run.stop_requested()) co_return;
    // The pause follows the work rather than including it: with 1200 ms and a tick that took 300
    // ms, ticks start about 1500 ms apart.
    co_await detail::pause_for(v.tick_ms);
  }
}

// Used both when a loop ends and by stop_autopilot, so it must be harmless to repeat. It leaves
// last_error readable afterwards.
void mark_ended(AutopilotStatus& status) {
  status.running = false;
  status.policy_id.reset();
}

// Control and values are taken by copy because run_ticks holds references to them across its
// suspensions; this frame keeps them alive.
asio::awaitable<void> autopilot_loop(AutopilotControl control, LoopValues v, std::shared_ptr<TaskRun> run) {
  emit_started(v);
  LoopEnd end;
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto ticks = run_ticks(control, v, *run, end);
  auto task = detail::run_to_end(std::move(ticks), *control.status, *run, mark_ended);
  // A fault replaces whatever reason run_ticks had set, while the submitted count survives because
  // LoopEnd lives out here.
  if (auto fault = co_await std::move(task)) {
    end.reason = "fault";
    end.error = std::move(*fault);
  }
  emit_stopped(v, end);
}

}  // namespace

std::uint8_t parse_policy_id(std::string_view policy) {
  constexpr std::pair<std::string_view, std::uint8_t> names[] = {
      {"standard_npc", 1}, {"harvest", 2}, {"move", 3}, {"scout", 4}, {"basic_survival", 5}, {"fsm_heuristic", 6},
  };
  // The default policy text "default_npc" is not in the table, so it yields 0 and reaches the NPC
  // policy.
  for (const auto& [name, id] : names) {
    if (policy == name) return id;
  }
  return 0;
}

std::uint64_t autopilot_tick_interval_ms(std::uint64_t requested) { return std::max(requested, kAutopilotMinTickMs); }

std::optional<ChosenAction> choose_autopilot_action(std::uint8_t policy_id, const model::AgentSnapshot& snapshot,
                                                    bool use_fsm_allowed, ChaCha12Rng& rng) {
  const std::vector<std::string>& list = policy_action_list(snapshot, use_fsm_allowed);
  switch (policy_id) {
    // Policies 2 to 4 have no fallback: if their one action is not listed, the tick submits
    // nothing.
    case 2:
      if (is_listed(list, "harvest")) return ChosenAction{"harvest", json::object()};
      return std::nullopt;
    case 3:
      if (is_listed(list, "move")) return random_move(rng);
      return std::nullopt;
    case 4:
      if (is_listed(list, "scout")) {
        ChosenAction a{"scout", json::object()};
        // The scout target is the agent's own current position.
        a.payload.set("x", snapshot.position.x);
        a.payload.set("y", snapshot.position.y);
        return a;
      }
      return std::nullopt;
    case 5:
      return basic_survival(snapshot, list, rng);
    case 6:
      // Takes the first entry with an empty payload, whatever use_fsm_allowed says; the emptiness
      // check is what makes front() valid.
      if (!snapshot.fsm_allowed_actions.empty()) return ChosenAction{snapshot.fsm_allowed_actions.front(), json::object()};
      return std::nullopt;
    default:
      return npc_policy_step(snapshot, use_fsm_allowed, rng);
  }
}

asio::awaitable<std::expected<void, ApiError>> start_autopilot(const AutopilotControl& control,
                                                               AutopilotStartValues values) {
  // Under the status lock, so that a loop that no longer owns the status
  // cannot count into the fresh counter.
  auto reset_counter = [&] { control.iterations->store(0); };
  // Usable once, because it moves the start values away. The policy and interval are read before
  // that move.
  auto make_loop = [&](std::shared_ptr<TaskRun> run) {
    LoopValues loop;
    loop.policy_id = parse_policy_id(values.policy);
    loop.tick_ms = autopilot_tick_interval_ms(values.tick_interval_ms);
    loop.start = std::move(values);
    return autopilot_loop(control, std::move(loop), std::move(run));
  };
  auto start = detail::start_run(*control.task, *control.status, *control.stop_requested, kAutopilotAlreadyRunning,
                                 reset_counter, make_loop);
  co_return co_await std::move(start);
}

asio::awaitable<void> stop_autopilot(const AutopilotControl& control) {
  auto stop = detail::stop_run(*control.task, *control.status, *control.stop_requested, mark_ended);
  co_await std::move(stop);
}

void emit_autopilot_submit_err(std::string_view err) {
  log::warn(log::kAutopilot, "", {{"event", "autopilot.submit_err"}, {"err", err}});
}

}  // namespace vorn::control
