/*
 * Holds the non-template helpers beneath the run templates: launching a loop on its strand,
 * sleeping, storing a turn and wording a fault. The cancellation slot bound at launch is what lets
 * a stop cut a pause short.
 */
#include "control/task_support.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::control::detail {

namespace asio = boost::asio;

void spawn_run(const std::shared_ptr<TaskRun>& run, asio::awaitable<void> body) {
  // The handler's copy of the pointer keeps the run alive after stop_run has taken it out of the
  // slot. The exception is dropped here, so a body must record its own faults first.
  auto on_done = [run](std::exception_ptr) { run->mark_finished(); };
  asio::co_spawn(run->strand(), std::move(body), asio::bind_cancellation_slot(run->cancellation_slot(), on_done));
}

std::chrono::milliseconds bounded_pause(std::uint64_t ms) {
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  // Cut before the cast: the largest uint64 value would otherwise turn into -1 ms and end the
  // pause at once.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongest)));
}

asio::awaitable<void> pause_for(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, bounded_pause(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> append_turn(const std::shared_ptr<memory::MemoryStore>& store,
                                  const std::shared_ptr<async::BlockingPool>& pool,
                                  const std::string& memory_namespace, memory::TurnRecord record) {
  auto work = store->append_turn_in_memory(memory_namespace, std::move(record));
  if (!work) co_return;
  if (!pool) {
    work->run();
    co_return;
  }
  auto job = [w = std::move(*work)] { w.run(); };
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto blocking = async::run_blocking(*pool, std::move(job));
  co_await std::move(blocking);
}

std::string fault_text(const std::exception_ptr& fault) {
  try {
    // The pointer must not be null; run_to_end calls this only with a fault in hand.
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unexpected failure";
}

}  // namespace vorn::control::detail
