#pragma once
// The settings file path with the process's shared copy of the saved record.
// Copies of a store share the record, its lock and the save lock.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "settings/saved_settings.hpp"

namespace vorn::settings {

class SettingsStore {
 public:
  SettingsStore(const boost::asio::any_io_executor& executor, std::filesystem::path path, SavedSettings settings);

  // The settings file in use; its folder also holds the key store and the
  // personality file.
  const std::filesystem::path& path() const { return path_; }

  // A copy of the whole record; the read side is held only while copying.
  boost::asio::awaitable<SavedSettings> read_settings_snapshot() const;

  // Writes `settings` to the file on `pool` and, once it is synced in
  // place, makes it the shared record. A failed save leaves the record and
  // the file as they were and gives the failed step's message. Saves are
  // serialised from the write to the swap, so the file and the record always
  // end on the same save; no lock on the record is held during file work.
  boost::asio::awaitable<std::expected<void, std::string>> save_settings(boost::asio::thread_pool& pool,
                                                                         SavedSettings settings) const;

 private:
  struct Shared;
  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
};

SettingsStore new_settings_store(const boost::asio::any_io_executor& executor, std::filesystem::path path,
                                 SavedSettings settings);

}  // namespace vorn::settings
