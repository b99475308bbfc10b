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

// Strict UTF-8 over a stream of bytes, checked piece by piece.
class Utf8Checker {
 public:
  void feed(std::string_view bytes) {
    for (unsigned char b : bytes) {
      if (!ok_) return;
      if (need_ == 0) {
        if (b < 0x80) continue;
        lo_ = 0x80;
        hi_ = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
          need_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
          need_ = 2;
          if (b == 0xE0) lo_ = 0xA0;  // overlong
          if (b == 0xED) hi_ = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
          need_ = 3;
          if (b == 0xF0) lo_ = 0x90;  // overlong
          if (b == 0xF4) hi_ = 0x8F;  // above U+10FFFF
        } else {
          ok_ = false;
        }
      } else if (b < lo_ || b > hi_) {
        ok_ = false;
      } else {
        --need_;
        lo_ = 0x80;
        hi_ = 0xBF;
      }
    }
  }
  bool valid() const { return ok_ && need_ == 0; }
  void reset() { *this = Utf8Checker(); }

 private:
  int need_ = 0;
  unsigned char lo_ = 0x80;
  unsigned char hi_ = 0xBF;
  bool ok_ = true;
};

struct LineSpan {
  std::uint64_t offset;
  std::size_t length;
};

// Cuts a stream of bytes into lines at every line feed. Keeps where each
// non-empty valid line lies, so that only the lines needed are read again;
// reports the 1-based number of each line that is not UTF-8.
class LineScanner {
 public:
  explicit LineScanner(const std::function<void(std::size_t)>& on_invalid_utf8) : on_invalid_(on_invalid_utf8) {}

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      utf8_.feed(piece);
      length_ += piece.size();
      if (nl == std::string_view::npos) return;
      end_line();
      ++start_;  // the line feed
      chunk.remove_prefix(nl + 1);
    }
  }
  std::vector<LineSpan> finish() {
    end_line();
    return std::move(lines_);
  }

 private:
  void end_line() {
    ++number_;
    if (!utf8_.valid()) {
      on_invalid_(number_);
    } else if (length_ > 0) {
      lines_.push_back({start_, length_});
    }
    start_ += length_;
    length_ = 0;
    utf8_.reset();
  }

  const std::function<void(std::size_t)>& on_invalid_;
  Utf8Checker utf8_;
  std::vector<LineSpan> lines_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
  std::size_t number_ = 0;
};

// The newest `window` records among the lines, in file order; the lines are
// read from the newest back and reading stops once the window is full.
template <class LineAt>
MemoryStore::Turns newest_records(const std::vector<LineSpan>& lines, std::size_t window, LineAt&& line_at) {
  MemoryStore::Turns turns;
  std::string buffer;
  for (auto it = lines.rbegin(); it != lines.rend() && turns.size() < window; ++it) {
    std::optional<std::string_view> text = line_at(*it, buffer);
    if (!text) continue;
    if (!text->empty() && text->back() == '\r') text->remove_suffix(1);
    std::string_view line = trim_unicode_space(*text);
    if (line.empty()) continue;
    if (auto record = read_turn_record(line)) turns.push_front(std::move(*record));
  }
  return turns;
}

std::expected<MemoryStore::Turns, std::error_code> read_memory_file(const fs::path& path, std::size_t window,
                                                                    const std::function<void(std::size_t)>& on_invalid) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{raw};

  LineScanner scanner(on_invalid);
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
  auto turns = newest_records(lines, window, [&](const LineSpan& span, std::string& buffer) -> std::optional<std::string_view> {
    if (failed) return std::nullopt;
    buffer.resize(span.length);
    std::size_t got = 0;
    while (got < span.length) {
      ssize_t n = ::pread(raw, buffer.data() + got, span.length - got, static_cast<off_t>(span.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = last_error();
        return std::nullopt;
      }
      if (n == 0) return std::nullopt;  // the file was cut meanwhile
      got += static_cast<std::size_t>(n);
    }
    return std::string_view(buffer);
  });
  if (failed) return std::unexpected(failed);
  return turns;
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
    // The line is built before the lock, so the lock covers only the list
    // change; its buffer is sized after the last line, so it is not regrown
    // on the way.
    work.emplace(FileAppend{*memory_dir_, memory_file_name(memory_namespace), {}});
    work->line.reserve(line_size_hint_.load(std::memory_order_relaxed));
    write_turn_record(record, work->line);
    work->line.push_back('\n');
    line_size_hint_.store(work->line.size() + work->line.size() / 8, std::memory_order_relaxed);
  }
  // Freed after the lock is released. Every list is kept within the window,
  // so one append lets at most one record slide out.
  std::optional<TurnRecord> dropped;
  std::unique_lock lock(mutex_);
  auto it = lists_.find(memory_namespace);
  if (it == lists_.end()) it = lists_.emplace(std::string(memory_namespace), Turns{}).first;
  Turns& turns = it->second;
  turns.push_back(std::move(record));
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
  LineScanner scanner(on_invalid_utf8);
  scanner.feed(text);
  return newest_records(scanner.finish(), std::max<std::size_t>(window, 1),
                        [&](const LineSpan& span, std::string&) -> std::optional<std::string_view> {
                          return text.substr(span.offset, span.length);
                        });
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
    auto turns = read_memory_file(path, window, [&](std::size_t line) { warn_invalid_utf8_line(path, line); });
    if (!turns) return std::unexpected(Error(fmt::format("read {}: {}", path.string(), turns.error().message())));
    // Two names that differ only in the case of their digits decode alike;
    // the one listed later wins.
    lists.insert_or_assign(std::move(*memory_namespace), std::move(*turns));
  }
  if (ec) return std::unexpected(Error(fmt::format("list {}: {}", dir.string(), ec.message())));
  return std::make_shared<MemoryStore>(dir, window, std::move(lists));
}

}  // namespace vorn::memory
