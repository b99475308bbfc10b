#include "memory/memory_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "memory/memory_files.hpp"
#include "memory/text.hpp"
#include "platform/log.hpp"

namespace vorn::memory {

namespace fs = std::filesystem;

namespace {

void warn_invalid_utf8_line(const fs::path& file, std::size_t line) {
  log::warn(log::kStartup, "memory file line is not valid UTF-8; skipped",
            {{"event", "standalone.memory.line_skipped"}, {"file", file.string()}, {"line", line}});
}

void trim_to_window(MemoryStore::Turns& turns, std::size_t window) {
  if (turns.size() > window) turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(turns.size() - window));
}

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = last_error();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

void MemoryStore::FileAppend::run() const noexcept {
  try {
    (void)append_line_to_file(dir, file_name, line);
  } catch (...) {
    // Path allocation failures end the file work like any other.
  }
}

MemoryStore::MemoryStore(std::optional<fs::path> memory_dir, std::size_t window, Lists lists)
    : memory_dir_(std::move(memory_dir)), window_(std::max<std::size_t>(window, 1)), lists_(std::move(lists)) {
  for (auto& [ns, turns] : lists_) trim_to_window(turns, window_);
}

std::optional<MemoryStore::FileAppend> MemoryStore::append_turn_in_memory(std::string_view memory_namespace,
                                                                          TurnRecord record) {
  std::optional<FileAppend> work;
  if (memory_dir_) {
    // The line is built before the lock, so the lock covers only the list change.
    work.emplace(FileAppend{*memory_dir_, memory_file_name(memory_namespace), {}});
    write_turn_record(record, work->line);
    work->line.push_back('\n');
  }
  std::unique_lock lock(mutex_);
  auto it = lists_.find(memory_namespace);
  if (it == lists_.end()) it = lists_.emplace(std::string(memory_namespace), Turns{}).first;
  it->second.push_back(std::move(record));
  trim_to_window(it->second, window_);
  return work;
}

void MemoryStore::append_turn_blocking(std::string_view memory_namespace, TurnRecord record) {
  if (auto work = append_turn_in_memory(memory_namespace, std::move(record))) work->run();
}

std::optional<fs::path> MemoryStore::clear_turns_in_memory(std::string_view memory_namespace) {
  {
    std::unique_lock lock(mutex_);
    if (auto it = lists_.find(memory_namespace); it != lists_.end()) lists_.erase(it);
  }
  if (!memory_dir_) return std::nullopt;
  return *memory_dir_ / memory_file_name(memory_namespace);
}

void MemoryStore::remove_memory_file(const fs::path& file) noexcept {
  std::error_code ec;
  fs::remove(file, ec);
}

void MemoryStore::clear_turns_blocking(std::string_view memory_namespace) {
  if (auto file = clear_turns_in_memory(memory_namespace)) remove_memory_file(*file);
}

std::optional<std::vector<TurnRecord>> MemoryStore::turns(std::string_view memory_namespace) const {
  return with_turns(memory_namespace, [](const Turns* t) -> std::optional<std::vector<TurnRecord>> {
    if (t == nullptr) return std::nullopt;
    return std::vector<TurnRecord>(t->begin(), t->end());
  });
}

std::vector<std::string> MemoryStore::namespaces() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(lists_.size());
  for (const auto& [ns, turns] : lists_) out.push_back(ns);
  return out;
}

MemoryStore::Turns read_memory_text(std::string_view text, std::size_t window,
                                    const std::function<void(std::size_t)>& on_invalid_utf8) {
  window = std::max<std::size_t>(window, 1);
  std::vector<std::string_view> lines;
  std::size_t number = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    ++number;
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!is_valid_utf8(piece)) {
      on_invalid_utf8(number);
    } else if (piece = trim_unicode_space(piece); !piece.empty()) {
      lines.push_back(piece);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  // Only the newest `window` records are kept, so reading stops once they are found.
  MemoryStore::Turns turns;
  for (auto it = lines.rbegin(); it != lines.rend() && turns.size() < window; ++it) {
    if (auto record = read_turn_record(*it)) turns.push_front(std::move(*record));
  }
  return turns;
}

std::expected<std::shared_ptr<MemoryStore>, Error> load_memory_store(const fs::path& dir, std::size_t window) {
  window = std::max<std::size_t>(window, 1);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(fmt::format("create {}: {}", dir.string(), ec.message())));

  MemoryStore::Lists lists;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(Error(fmt::format("list {}: {}", dir.string(), ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path path = it->path();
    auto memory_namespace = namespace_of_memory_file(path.filename().native());
    if (!memory_namespace) continue;
    auto text = read_whole_file(path);
    if (!text) return std::unexpected(Error(fmt::format("read {}: {}", path.string(), text.error().message())));
    // Two names that differ only in the case of their digits decode alike;
    // the one listed later wins.
    lists.insert_or_assign(std::move(*memory_namespace),
                           read_memory_text(*text, window, [&](std::size_t line) { warn_invalid_utf8_line(path, line); }));
  }
  if (ec) return std::unexpected(Error(fmt::format("list {}: {}", dir.string(), ec.message())));
  return std::make_shared<MemoryStore>(dir, window, std::move(lists));
}

}  // namespace vorn::memory
