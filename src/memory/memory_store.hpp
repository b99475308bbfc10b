#pragma once
// The turn memory: the newest records of every memory namespace, mirrored to
// one JSON-lines file per namespace.
//
// The lists sit behind one read/write lock that is held only while a list is
// changed or read, never across file work or a suspension; so it is a thread
// lock, cheaper than queueing coroutines. File work is split off as a value
// the caller runs on the pool for blocking work:
//
//   if (auto work = store->append_turn_in_memory(ns, std::move(record)))
//     co_await async::run_blocking(pool, [w = std::move(*work)] { w.run(); });

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "memory/turn_record.hpp"
#include "platform/error.hpp"

namespace vorn::memory {

// A turn as the store keeps it: its memory file line, from which the values
// are built when a route asks for them, so a long window costs little more
// than its file. Copies share the text.
class StoredTurn {
 public:
  // A line that reads as a turn record.
  static StoredTurn from_line(std::string line);
  // A line that reads as a turn record, inside bytes that `owner` keeps.
  static StoredTurn from_view(std::shared_ptr<const void> owner, std::string_view line);
  // A record and its line form. A record whose line would not read back as
  // the same record (a null in an optional member, text that is not UTF-8)
  // is kept as it is.
  static StoredTurn from_record(TurnRecord record, std::string line);

  TurnRecord record() const;
  json::Value value() const;    // turn_record_to_value
  json::Value summary() const;  // turn_summary

 private:
  // The line, and what keeps its bytes: its own string or the block of a
  // memory file it was read with.
  std::shared_ptr<const void> owner_;
  std::string_view line_;
  std::shared_ptr<const TurnRecord> record_;
};

class MemoryStore {
 public:
  using Turns = std::deque<StoredTurn>;  // oldest first
  using Lists = std::map<std::string, Turns, std::less<>>;

  // The file half of one append.
  struct FileAppend {
    std::filesystem::path dir;
    std::string file_name;
    std::string line;  // line form and its line feed
    // Blocking. A failure leaves the line out of the file, without a trace;
    // the list in memory has the record already.
    void run() const noexcept;
  };

  // Without a directory the store lives in memory only. A window of 0 counts as 1.
  MemoryStore(std::optional<std::filesystem::path> memory_dir, std::size_t window, Lists lists = {});

  const std::optional<std::filesystem::path>& memory_dir() const { return memory_dir_; }
  std::size_t window() const { return window_; }

  // Adds the record at the end of the namespace's list, dropping the oldest
  // beyond the window; gives the file work when the store has a directory.
  std::optional<FileAppend> append_turn_in_memory(std::string_view memory_namespace, TurnRecord record);
  // Both halves, for code already on the blocking pool.
  void append_turn_blocking(std::string_view memory_namespace, TurnRecord record);

  // Removes the namespace's list; gives the file to delete when the store has
  // a directory.
  std::optional<std::filesystem::path> clear_turns_in_memory(std::string_view memory_namespace);
  // Blocking; a failure, a missing file included, is ignored.
  static void remove_memory_file(const std::filesystem::path& file) noexcept;
  void clear_turns_blocking(std::string_view memory_namespace);

  // Calls `f` with the namespace's list (nullptr when it has none) under the
  // read lock; `f` must not block or wait.
  template <class F>
  decltype(auto) with_turns(std::string_view memory_namespace, F&& f) const {
    std::shared_lock lock(mutex_);
    auto it = lists_.find(memory_namespace);
    return f(it == lists_.end() ? static_cast<const Turns*>(nullptr) : &it->second);
  }

  // A copy of the namespace's list; none when it has none.
  std::optional<std::vector<TurnRecord>> turns(std::string_view memory_namespace) const;
  std::vector<std::string> namespaces() const;

 private:
  std::optional<std::filesystem::path> memory_dir_;
  std::size_t window_;
  mutable std::shared_mutex mutex_;
  Lists lists_;
  std::atomic<std::size_t> line_size_hint_{0};
};

// Builds the store from every memory file in `dir` (created owner-only
// first; the folder and its files are made owner-only): each list keeps the
// newest `window` records. Lines are read from the newest back until the
// window is full; a line among them that is not a turn record is skipped
// with a warning naming the file and line (one warning with a count for a
// file with many), a blank one silently; older lines are left unread.
// Blocking. Fails when the directory cannot be created or listed or a memory
// file cannot be read (a directory of that name included).
std::expected<std::shared_ptr<MemoryStore>, Error> load_memory_store(const std::filesystem::path& dir,
                                                                     std::size_t window);

// The records of one memory file's text, newest `window` in file order;
// `on_skipped` gets the 1-based number of every line read that is not a
// turn record, newest first.
std::vector<TurnRecord> read_memory_text(std::string_view text, std::size_t window,
                                         const std::function<void(std::size_t)>& on_skipped);

}  // namespace vorn::memory
