/*
 * Keeps a light-client bridge running for a chain backend and starts a new one when the connection
 * is lost. start() launches the first bridge, whose transport is taken once; later transports come
 * from the reconnect callback, which waits longer after each short run. Restarts are allowed only
 * after set_serving() and end with stop(). The mutex guards the state that changes after start,
 * and it is released before anything is awaited.
 */
#include "chain/light_client.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"

namespace vorn::chain {

namespace asio = boost::asio;

bool dialable_boot_node(std::string_view address) {
  // Looks at the last "/p2p/", which needs a non-empty id that ends the address: "/p2p/abc"
  // passes, while "/p2p/" and "/p2p/abc/ws" do not.
  const std::size_t at = address.rfind("/p2p/");
  return at != std::string_view::npos && at + 5 < address.size() && address.find('/', at + 5) == std::string_view::npos;
}

Async<std::shared_ptr<EmbeddedLightClient>> EmbeddedLightClient::start(std::string chain_spec,
                                                                       rpc::ChildCommand bridge,
                                                                       rpc::LightClientOptions options,
                                                                       LightClientRestart restart) {
  auto first = co_await rpc::LightClient::start(bridge, chain_spec, options);
  if (!first) co_return std::unexpected(first.error());
  // Must be owned by a shared pointer, since reconnect() calls weak_from_this().
  auto self = std::make_shared<EmbeddedLightClient>();
  self->spec_ = std::move(chain_spec);
  self->bridge_ = std::move(bridge);
  self->options_ = options;
  self->policy_ = restart;
  self->current_ = std::move(*first);
  self->first_transport_ = self->current_->transport();
  self->current_since_ = std::chrono::steady_clock::now();
  co_return self;
}

std::unique_ptr<rpc::Transport> EmbeddedLightClient::take_transport() {
  std::lock_guard lock(mutex_);
  // Leaves null behind, so only the first call gets the transport.
  return std::move(first_transport_);
}

namespace {

Async<std::unique_ptr<rpc::Transport>> restart_through(std::weak_ptr<EmbeddedLightClient> weak);

}  // namespace

Reconnect EmbeddedLightClient::reconnect() {
  // A free coroutine holds the weak pointer as a parameter in its own frame; a lambda coroutine's
  // captures would go with the lambda. Being weak, the callback does not keep the client alive.
  return [weak = weak_from_this()] { return restart_through(weak); };
}

namespace {

Async<std::unique_ptr<rpc::Transport>> restart_through(std::weak_ptr<EmbeddedLightClient> weak) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(Error("the light client was stopped"));
  co_return co_await self->reconnect_now();
}

}  // namespace

Async<std::unique_ptr<rpc::Transport>> EmbeddedLightClient::reconnect_now() {
  std::chrono::milliseconds pause{0};
  {
    std::lock_guard lock(mutex_);
    if (stopped_) co_return std::unexpected(Error("the light client was stopped"));
    if (!serving_) co_return std::unexpected(Error("the light-client bridge ended during start-up"));
    const auto ran = std::chrono::steady_clock::now() - current_since_;
    if (ran >= policy_.healthy) {
      pause_ = std::chrono::milliseconds(0);
    } else {
      // With a first pause of 1 s and a maximum of 5 s, short runs in a row wait 1, 2, 4, 5 and 5
      // s. One healthy run sets it back to none.
      pause_ = pause_.count() == 0 ? policy_.first_pause : std::min(pause_ * 2, policy_.max_pause);
    }
    pause = pause_;
  }
  if (pause.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  log::info(rpc::kLightClientTarget, "starting the light-client bridge again",
            {{"pause_ms", static_cast<std::int64_t>(pause.count())}});
  auto next = co_await rpc::LightClient::start(bridge_, spec_, options_);
  std::lock_guard lock(mutex_);
  // Set on failure too, so a failed start counts as a short run and the next pause grows.
  current_since_ = std::chrono::steady_clock::now();
  if (!next) {
    log::warn(rpc::kLightClientTarget, "the light-client bridge did not start again: " + next.error().chain());
    co_return std::unexpected(next.error().context("start light client again"));
  }
  // stop() may have run during the pause or the start. It could not reach the new bridge, which is
  // not in current_ yet, so it is ended here.
  if (stopped_) {
    (*next)->stop();
    co_return std::unexpected(Error("the light client was stopped"));
  }
  current_ = std::move(*next);
  ++restarts_;
  co_return current_->transport();
}

void EmbeddedLightClient::set_serving() {
  std::lock_guard lock(mutex_);
  serving_ = true;
}

void EmbeddedLightClient::stop() {
  std::shared_ptr<rpc::LightClient> current;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Copied so that the bridge is stopped outside the lock and stays alive even if current_ is
    // replaced meanwhile.
    current = current_;
  }
  if (current) current->stop();
}

std::optional<rpc::ChildExit> EmbeddedLightClient::ended_before_serving() const {
  std::lock_guard lock(mutex_);
  // Once serving, an ended bridge is a matter for reconnect and is not reported here.
  if (serving_ || !current_) return std::nullopt;
  return current_->ended();
}

pid_t EmbeddedLightClient::pid() const {
  std::lock_guard lock(mutex_);
  return current_ ? current_->pid() : -1;
}

const rpc::LightClientStarted& EmbeddedLightClient::started() const {
  std::lock_guard lock(mutex_);
  return current_->started();
}

std::size_t EmbeddedLightClient::restarts() const {
  std::lock_guard lock(mutex_);
  // Counts only the restarts that succeeded.
  return restarts_;
}

}  // namespace vorn::chain
