/*
 * Keeps one settings record in memory in step with its file. Readers copy the record under a read
 * lock. A save first queues on a separate mutex, then writes the file on the caller's thread pool,
 * and takes the write lock only for the final swap, so readers are never blocked by disk work.
 */
#include "settings/store.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/async_mutex.hpp"
#include "platform/async/async_rw_lock.hpp"

namespace vorn::settings {

namespace asio = boost::asio;

struct SettingsStore::Shared {
  explicit Shared(const asio::any_io_executor& executor, SavedSettings s)
      : lock(executor), settings(std::move(s)), save_lock(executor) {}
  async::AsyncRwLock lock;
  SavedSettings settings;
  // Held for a whole save, file work included.
  async::AsyncMutex save_lock;
};

SettingsStore::SettingsStore(const asio::any_io_executor& executor, std::filesystem::path path,
                             SavedSettings settings)
    : path_(std::move(path)), shared_(std::make_shared<Shared>(executor, std::move(settings))) {}

asio::awaitable<SavedSettings> SettingsStore::read_settings_snapshot() const {
  auto guard = co_await shared_->lock.read();
  co_return shared_->settings;
}

asio::awaitable<std::expected<void, std::string>> SettingsStore::save_settings(asio::thread_pool& pool,
                                                                               SavedSettings settings) const {
  // Taken before the file write and held until return: otherwise two saves could write the file in
  // one order and swap the record in the other.
  auto serial = co_await shared_->save_lock.lock();
  // Captures its own copies, since `settings` itself is moved into the record after the write.
  auto write = [path = path_, record = settings]() -> asio::awaitable<std::expected<void, std::string>> {
    co_return save_settings_file(path, record);
  };
  auto written = co_await asio::co_spawn(pool.get_executor(), std::move(write), asio::use_awaitable);
  if (!written) co_return written;
  auto guard = co_await shared_->lock.write();
  shared_->settings = std::move(settings);
  co_return std::expected<void, std::string>{};
}

SettingsStore new_settings_store(const asio::any_io_executor& executor, std::filesystem::path path,
                                 SavedSettings settings) {
  return SettingsStore(executor, std::move(path), std::move(settings));
}

}  // namespace vorn::settings
