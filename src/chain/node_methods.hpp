#pragma once
// What a node has told of the methods it serves: the list its rpc_methods
// answered, kept across its connections (a new connection to the same node
// asks nothing), and the methods it answered "method not found" to since,
// which count as not served whatever the list said.
//
// rpc_methods is a side method a node may be slow on or refuse: nothing
// waits on it for long. One ask at a time, in a task of its own; the first
// ask of all may be waited for briefly (kFirstWait from its start, and
// never past the caller's WaitsUntil), so that a healthy node's list is
// taken before the first read. Until a list has come, a method counts as
// served unless the node said otherwise: its caller tries it and reports
// a "method not found" (unserved()). An error answer, or none within
// kBound, is asked again after a pause from kFirstAgain, doubling up to
// kMaxAgain; a node without rpc_methods at all is not asked again.
//
// Every method may be called from any thread; the state is behind its own
// lock, never held across a wait. Made with std::make_shared only: the ask
// holds it while it runs.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "chain/chain_backend.hpp"
#include "platform/async/wake.hpp"
#include "platform/json/json.hpp"

namespace vorn::chain {

class NodeMethods : public std::enable_shared_from_this<NodeMethods> {
  using Clock = std::chrono::steady_clock;
  using Wake = async::Wake;

 public:
  // Asks the node's rpc_methods, bounded by `bound`.
  using Ask = std::function<Async<json::Value>(std::chrono::milliseconds bound)>;

  static constexpr std::chrono::milliseconds kBound{3'000};
  static constexpr std::chrono::milliseconds kFirstWait{250};
  static constexpr std::chrono::milliseconds kFirstAgain{500};
  static constexpr std::chrono::milliseconds kMaxAgain{60'000};

  explicit NodeMethods(Ask ask) : ask_(std::move(ask)) {}

  // Whether the node serves `method`, as far as it has told.
  boost::asio::awaitable<bool> listed(std::string_view method, WaitsUntil waits = {});

  // The node answered `method` with "method not found".
  void unserved(std::string_view method);

  // The rpc_methods asks made so far (for tests).
  std::size_t asks() const;

 private:
  using Names = std::set<std::string, std::less<>>;
  // Under `mutex_`: the word so far, when the node has said enough for it.
  bool served(std::string_view method) const;
  // Under `mutex_`: an ask, when one is due.
  void ask_if_due(Clock::time_point now);
  boost::asio::awaitable<void> run_ask();

  const Ask ask_;
  mutable std::mutex mutex_;
  std::optional<Names> listed_;  // the node's list
  bool no_list_ = false;         // the node has no rpc_methods
  Names unserved_;
  bool asking_ = false;
  std::size_t asks_ = 0;
  std::optional<Clock::time_point> first_ask_at_;  // when the first ask of all began
  Clock::time_point again_at_{};                   // no ask before this
  std::chrono::milliseconds pause_{0};             // after the last ask that failed
  std::vector<std::shared_ptr<Wake>> waiting_;     // for the first ask's end
};

}  // namespace vorn::chain
