#include "memory/memory_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "memory/memory_files.hpp"
#include "memory/text.hpp"
#include "platform/log.hpp"

namespace vorn::memory {

namespace fs = std::filesystem;

namespace {

// Up to this many skipped lines of one file are named one by one.
constexpr std::size_t kSkippedLinesNamed = 3;

void warn_skipped_lines(const fs::path& file, std::vector<std::size_t> lines) {
  if (lines.empty()) return;
  std::sort(lines.begin(), lines.end());
  if (lines.size() <= kSkippedLinesNamed) {
    for (std::size_t line : lines) {
      log::warn(log::kStartup, "memory file line is not a turn record; skipped",
                {{"event", "standalone.memory.line_skipped"}, {"file", file.string()}, {"line", line}});
    }
    return;
  }
  log::warn(log::kStartup, "memory file lines are not turn records; skipped",
            {{"event", "standalone.memory.lines_skipped"},
             {"file", file.string()},
             {"count", lines.size()},
             {"first_line", lines.front()}});
}

void trim_to_window(MemoryStore::Turns& turns, std::size_t window) {
  if (turns.size() > window) turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(turns.size() - window));
}

std::error_code last_error() { return {errno, std::generic_category()}; }

struct LineSpan {
  std::uint64_t offset;
  std::size_t length;
  std::size_t number;  // 1-based
};

// Cuts a stream of bytes into lines at every line feed and keeps where each
// non-empty one lies, so that only the lines needed are read again.
class LineScanner {
 public:
  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
      if (nl == nullptr) {
        length_ += chunk.size();
        return;
      }
      const auto piece = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data());
      length_ += piece;
      end_line();
      ++start_;  // the line feed
      chunk.remove_prefix(piece + 1);
    }
  }
  std::vector<LineSpan> finish() {
    end_line();
    return std::move(lines_);
  }

 private:
  void end_line() {
    ++number_;
    if (length_ > 0) lines_.push_back({start_, length_, number_});
    start_ += length_;
    length_ = 0;
  }

  std::vector<LineSpan> lines_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
  std::size_t number_ = 0;
};

// The newest `window` records among the lines, in file order; the lines are
// read from the newest back and reading stops once the window is full.
// `line_at` fills its buffer with a line's bytes, or fails.
template <class LineAt>
MemoryStore::Turns newest_records(const std::vector<LineSpan>& lines, std::size_t window, LineAt&& line_at,
                                  const std::function<void(std::size_t)>& on_skipped) {
  MemoryStore::Turns turns;
  for (auto it = lines.rbegin(); it != lines.rend() && turns.size() < window; ++it) {
    std::string text;
    if (!line_at(*it, text)) continue;
    if (!is_valid_utf8(text)) {
      on_skipped(it->number);
      continue;
    }
    if (text.back() == '\r') text.pop_back();
    const std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) continue;
    if (!is_turn_record_line(trimmed)) {
      on_skipped(it->number);
      continue;
    }
    if (trimmed.size() != text.size()) text = std::string(trimmed);
    turns.push_front(StoredTurn::from_line(std::move(text)));
  }
  return turns;
}

std::expected<MemoryStore::Turns, std::error_code> read_memory_file(const fs::path& path, std::size_t window,
                                                                    const std::function<void(std::size_t)>& on_skipped) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{raw};
  make_owner_only(raw);

  LineScanner scanner;
  std::string chunk(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(raw, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    scanner.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  std::vector<LineSpan> lines = scanner.finish();
  std::error_code failed;
  auto line_at = [&](const LineSpan& span, std::string& buffer) {
    if (failed) return false;
    buffer.resize(span.length);
    std::size_t got = 0;
    while (got < span.length) {
      ssize_t n = ::pread(raw, buffer.data() + got, span.length - got, static_cast<off_t>(span.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = last_error();
        return false;
      }
      if (n == 0) return false;  // the file was cut meanwhile
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  auto turns = newest_records(lines, window, line_at, on_skipped);
  if (failed) return std::unexpected(failed);
  return turns;
}

// A null in an optional value would read back as an absent member.
bool reads_back(const TurnRecord& r, std::string_view line) {
  for (const auto* v : {&r.snapshot_before, &r.snapshot_after, &r.snapshot_compact_before, &r.snapshot_compact_after,
                        &r.diff, &r.submit_result}) {
    if (*v && (*v)->is_null()) return false;
  }
  return is_turn_record_line(line);
}

}  // namespace

StoredTurn StoredTurn::from_line(std::string line) {
  StoredTurn t;
  t.line_ = std::make_shared<const std::string>(std::move(line));
  return t;
}

StoredTurn StoredTurn::from_record(TurnRecord record, std::string line) {
  if (reads_back(record, line)) return from_line(std::move(line));
  StoredTurn t;
  t.record_ = std::make_shared<const TurnRecord>(std::move(record));
  return t;
}

TurnRecord StoredTurn::record() const {
  if (record_) return *record_;
  // The line was checked when it was stored.
  return read_turn_record(*line_).value_or(TurnRecord{});
}

json::Value StoredTurn::value() const {
  if (record_) return turn_record_to_value(*record_);
  return turn_record_to_value(record());
}

json::Value StoredTurn::summary() const {
  if (record_) return turn_summary(*record_);
  return read_turn_summary(*line_).value_or(json::Value());
}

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
  // The line is built before the lock, so the lock covers only the list
  // change; its buffer is sized after the last line, so it is not regrown on
  // the way.
  std::string line;
  line.reserve(line_size_hint_.load(std::memory_order_relaxed));
  write_turn_record(record, line);
  line_size_hint_.store(line.size() + line.size() / 8 + 1, std::memory_order_relaxed);
  std::optional<FileAppend> work;
  if (memory_dir_) {
    work.emplace(FileAppend{*memory_dir_, memory_file_name(memory_namespace), {}});
    work->line.reserve(line.size() + 1);
    work->line.append(line).push_back('\n');
  }
  StoredTurn stored = StoredTurn::from_record(std::move(record), std::move(line));
  // Freed after the lock is released. Every list is kept within the window,
  // so one append lets at most one record slide out.
  std::optional<StoredTurn> dropped;
  std::unique_lock lock(mutex_);
  auto it = lists_.find(memory_namespace);
  if (it == lists_.end()) it = lists_.emplace(std::string(memory_namespace), Turns{}).first;
  Turns& turns = it->second;
  turns.push_back(std::move(stored));
  while (turns.size() > window_) {
    dropped = std::move(turns.front());
    turns.pop_front();
  }
  lock.unlock();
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
    std::vector<TurnRecord> out;
    out.reserve(t->size());
    for (const StoredTurn& turn : *t) out.push_back(turn.record());
    return out;
  });
}

std::vector<std::string> MemoryStore::namespaces() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(lists_.size());
  for (const auto& [ns, turns] : lists_) out.push_back(ns);
  return out;
}

std::vector<TurnRecord> read_memory_text(std::string_view text, std::size_t window,
                                         const std::function<void(std::size_t)>& on_skipped) {
  LineScanner scanner;
  scanner.feed(text);
  auto line_at = [&](const LineSpan& span, std::string& buffer) {
    buffer = text.substr(span.offset, span.length);
    return true;
  };
  std::vector<TurnRecord> out;
  for (const StoredTurn& turn : newest_records(scanner.finish(), std::max<std::size_t>(window, 1), line_at, on_skipped)) {
    out.push_back(turn.record());
  }
  return out;
}

std::expected<std::shared_ptr<MemoryStore>, Error> load_memory_store(const fs::path& dir, std::size_t window) {
  window = std::max<std::size_t>(window, 1);
  std::error_code ec = create_owner_only_dirs(dir);
  if (ec) return std::unexpected(Error(fmt::format("create {}: {}", dir.string(), ec.message())));

  MemoryStore::Lists lists;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(Error(fmt::format("list {}: {}", dir.string(), ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path path = it->path();
    auto memory_namespace = namespace_of_memory_file(path.filename().native());
    if (!memory_namespace) continue;
    std::vector<std::size_t> skipped;
    auto turns = read_memory_file(path, window, [&](std::size_t line) { skipped.push_back(line); });
    if (!turns) return std::unexpected(Error(fmt::format("read {}: {}", path.string(), turns.error().message())));
    warn_skipped_lines(path, std::move(skipped));
    // Two names that differ only in the case of their digits decode alike;
    // the one listed later wins.
    lists.insert_or_assign(std::move(*memory_namespace), std::move(*turns));
  }
  if (ec) return std::unexpected(Error(fmt::format("list {}: {}", dir.string(), ec.message())));
  return std::make_shared<MemoryStore>(dir, window, std::move(lists));
}

}  // namespace vorn::memory
