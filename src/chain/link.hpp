#pragma once
// The link to one node over its life: the current JSON-RPC client, made
// anew when its connection ends, paced by the one LinkSchedule; whether the
// node is lost or back, judged by its answers (as its client counts them,
// errors included); and the link's WARN and INFO lines. The legacy backend
// asks its methods through it.
//
// Every method may be called from any thread; the link's state is behind its
// own lock, which is never held across a wait. Requests run on their
// caller's executor; the link's own attempts, and its watch on a new
// connection's proof, run on the executor of the first request that met the
// connection closed.
//
// One reconnection at a time, in a task of the link's own: requests that
// meet the connection closed wait for the attempt under way, or for the next
// one when the schedule says pause (not past their WaitsUntil, nor once the
// pause is at its cap), and are asked on what it made. The link tries again
// by itself after a failed attempt, so that what only pauses on it
// (pause_unless_back()) resumes once the node is back. An attempt the node
// leaves hanging (an upgrade never answered) is given company by another
// every kOverlap while it hangs, so that a node that stops hanging is
// reached at once, whenever that is; the first to connect is taken.
//
// After close() nothing connects again: requests and subscriptions fail with
// the closed client's error carrying the reason given, at once, or for one
// waiting on an attempt under way when that attempt ends (its transport is
// dropped); pauses end at once.
//
// Made with std::make_shared only: the link's own tasks hold it while they run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "chain/chain_backend.hpp"
#include "chain/link_schedule.hpp"
#include "platform/async/wake.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/rpc/client.hpp"

namespace vorn::chain {

class Link : public std::enable_shared_from_this<Link> {
  using Clock = std::chrono::steady_clock;
  using Wake = async::Wake;

 public:
  // Over `c`; `reconnect` (when given) opens the next connection, `node`
  // names the node in the link's texts and log lines (none logged when empty).
  Link(std::shared_ptr<rpc::Client> c, Reconnect reconnect, std::string node);

  // Every call is a read: one that its connection's end cut short (a node
  // that closes after so many answers) is asked once more on the next, and
  // on each next while its `waits` lasts. One whose connection was ended for
  // its silence has waited its bound already.
  Async<json::Value> call(std::string_view method, json::Value params, WaitsUntil waits = {},
                          std::optional<std::chrono::milliseconds> timeout = {});

  // `may_hold`, when given, tells on failure whether the node may have
  // taken the request (see WatchFailure), by the request's own failure.
  Async<rpc::Subscription> subscribe(std::string_view method, json::Value params, std::string unsubscribe,
                                     bool* may_hold = nullptr, std::optional<std::chrono::milliseconds> timeout = {});

  // A submission and its watch: a request the node must see once, whose
  // answer and notifications come on the connection it is written on. On a
  // node whose last two connections ended after the same count of answers
  // (a rate-limited one), it is written on a connection only while that one
  // has an answer left beyond its own, so that the watch outlives the
  // answer; else it waits for that connection to end (kRoomWait at most,
  // then ends it) and goes first on the next, the requests that meet that
  // one waiting for its answer (kFirstWait at most, and not past their
  // WaitsUntil). One that met its connection closed before it was written
  // is written on the next. `may_hold` as in subscribe().
  Async<rpc::Subscription> submit_and_watch(std::string_view method, json::Value params, std::string unsubscribe,
                                            bool* may_hold);

  // Where the link has a silence bound (a WebSocket node), the head check
  // is asked with about that bound; a light client may be slow to answer
  // without being lost.
  std::optional<std::chrono::milliseconds> head_timeout() const;

  // A closed connection counts as the next one already: what was learnt on
  // it no longer holds, before any new connection is made.
  std::uint64_t connection() const;

  // As ChainBackend::pause_unless_back() and ChainBackend::close().
  boost::asio::awaitable<void> pause_unless_back(std::chrono::milliseconds pause);
  void close(Error why);

 private:
  // `first`: the submission's own, which no reservation holds back.
  boost::asio::awaitable<std::shared_ptr<rpc::Client>> rpc(WaitsUntil waits = {}, bool first = false);
  void issued(const rpc::Client& client);
  bool room_for_watch(const rpc::Client& client) const;
  void release_first();
  void attempt();
  void connect_one();
  void overlap(std::uint64_t round);
  bool websocket() const;
  void judge();
  void warn(const std::string& text, const Error& reason);
  void back_off(Error cause, bool logged = true);
  void drive();
  void watch_proof(std::uint64_t n);
  template <class Task>
  void spawn(Task task);
  void back();
  std::string unreachable_text() const;
  std::string closed_text() const;
  std::string silent_text() const;
  void answered(const rpc::Client& client);
  boost::asio::awaitable<void> pause_on(std::vector<std::shared_ptr<Wake>>& list, std::chrono::milliseconds pause);
  std::shared_ptr<Wake> enlist(std::vector<std::shared_ptr<Wake>>& list, const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<void> wait_on(std::vector<std::shared_ptr<Wake>>& list, std::shared_ptr<Wake> woken,
                                       std::chrono::milliseconds pause);
  void wake_pauses();
  static void wake(const std::vector<std::shared_ptr<Wake>>& list);
  template <class T>
  std::expected<T, Error> unless_unreachable(const rpc::Client& client, std::expected<T, Error> got);
  bool cut_short(const rpc::Client& client, const Error& e) const;

  // An attempt under way this long is no quick reconnection: the node is
  // named unreachable to a read that gives up waiting on it.
  static constexpr std::chrono::milliseconds kSlowAttempt{1'000};
  // A WebSocket attempt under way this long gets another beside it, up to
  // kMostAttempts at once (its transport gives one up after kLinkSilence).
  static constexpr std::chrono::milliseconds kOverlap{1'500};
  static constexpr int kMostAttempts = 8;
  // A request with no `waits` of its own waits this long at most for a
  // round of attempts to the light client, which its transport bounds well
  // within that; at a WebSocket node, kLinkSilence, an attempt's bound.
  static constexpr std::chrono::milliseconds kAttemptAtMost{60'000};
  // A new connection after a loss is "back" once it has lived this long.
  static constexpr std::chrono::milliseconds kProof{3'000};
  // The link's WARNs, and its INFOs of connections that ended after serving,
  // each at most this often.
  static constexpr std::chrono::milliseconds kLogEvery{60'000};
  // A submission waits this long at most for a connection with no answer
  // left for its watch to end, and the requests that meet the next
  // connection wait this long at most for the submission to go first.
  static constexpr std::chrono::milliseconds kRoomWait{250};
  static constexpr std::chrono::milliseconds kFirstWait{1'000};
  static constexpr int kSubmitTries = 3;
  static constexpr std::chrono::milliseconds kSubmitRoom{10'000};

  mutable std::mutex mutex_;
  std::shared_ptr<rpc::Client> rpc_;
  Reconnect reconnect_;
  const std::string node_;
  std::uint64_t attempts_ = 0;                  // reconnection rounds ended
  std::uint64_t judged_ = UINT64_MAX;          // the connection whose end was looked at
  std::optional<Error> unreachable_;           // the last cause of a pause; none after a reconnection
  std::uint64_t connection_ = 0;
  Clock::time_point opened_at_;                 // of the current connection

  bool lost_ = false;                           // a connection ended, the node is not back yet
  // `lost_`, as every answer reads it without the lock.
  std::atomic<bool> lost_seen_{false};
  bool loss_warned_ = false;                    // a WARN was written since the node was last back
  std::optional<Clock::time_point> warned_at_;  // the last WARN of the link
  std::optional<Clock::time_point> ended_logged_at_;  // the last INFO of a connection that ended after serving
  LinkSchedule schedule_;
  Clock::time_point retry_at_{};                // no attempt before this
  std::optional<boost::asio::any_io_executor> ex_;  // where the link's own attempts run
  bool driving_ = false;                        // an attempt of the link's own is due
  // A new connection is being made, by the attempts of round `round_`
  // (`running_` of them still under way), since `attempt_began_`.
  bool attempting_ = false;
  std::uint64_t round_ = 0;
  int running_ = 0;
  Clock::time_point attempt_began_;
  bool closed_ = false;  // by close(): no reconnection from then on
  std::vector<std::shared_ptr<Wake>> pausing_;  // in pause_unless_back()
  std::vector<std::shared_ptr<Wake>> attempted_;  // requests waiting for the next round's end
  std::uint64_t issued_ = 0;                    // requests handed to `rpc_`
  std::optional<std::uint64_t> ended_after_;    // answers the last connection that served ended after
  std::optional<std::uint64_t> ends_after_;     // the same count for the last two: the node's limit
  std::optional<std::uint64_t> first_on_;       // the connection a waiting submission goes first on
  std::optional<std::uint64_t> ended_by_us_;    // the connection a submission ended, with no answer left for it
  std::vector<std::shared_ptr<Wake>> behind_first_;  // requests that met it first, waiting for it
};

}  // namespace vorn::chain
