#include "memory/memory_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "memory/memory_files.hpp"
#include "memory/text.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace vorn::memory {

namespace fs = std::filesystem;

namespace {

// The one reading error of our own: a memory file that is not UTF-8 text
// ends the load like an unreadable one, since its turns cannot be trusted.
class MemoryFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "memory file"; }
  std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

std::error_code not_utf8() {
  static const MemoryFileCategory category;
  return {1, category};
}

// Checks UTF-8 across the chunks of a read: a sequence cut by a chunk's end
// is held back until the next one completes it.
class Utf8Check {
 public:
  bool feed(std::string_view chunk) {
    while (!carry_.empty() && !chunk.empty()) {
      carry_.push_back(chunk.front());
      chunk.remove_prefix(1);
      if (carry_.size() == sequence_length(static_cast<unsigned char>(carry_.front()))) {
        std::size_t i = 0;
        if (!utf8::decode(carry_, i)) return false;
        carry_.clear();
      }
    }
    if (chunk.empty()) return true;
    std::size_t keep = 0;
    for (std::size_t back = 1; back <= 3 && back <= chunk.size(); ++back) {
      const auto b = static_cast<unsigned char>(chunk[chunk.size() - back]);
      if ((b & 0xC0) == 0x80) continue;
      if (sequence_length(b) > back) keep = back;
      break;
    }
    if (!utf8::is_valid(chunk.substr(0, chunk.size() - keep))) return false;
    carry_.assign(chunk.substr(chunk.size() - keep));
    return true;
  }
  // Whether the text did not end inside a sequence.
  bool finish() const { return carry_.empty(); }

 private:
  static std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
  }
  std::string carry_;
};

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

// Bytes of a file read in one piece, with what keeps them.
struct Block {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// Anonymous memory for a block. A large one sits in 2 MB pages where the
// kernel offers them: touching fresh memory one 4 KB page at a time costs
// more than reading the file.
class BlockMemory {
 public:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  static std::shared_ptr<BlockMemory> make(std::size_t size) {
    const bool huge = size >= kHugePage;
    const std::size_t mapped = huge ? size + kHugePage : std::max<std::size_t>(size, 1);
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto block = std::shared_ptr<BlockMemory>(new BlockMemory(p, mapped));
    block->data_ = static_cast<char*>(p);
    if (huge) {
      auto at = reinterpret_cast<std::uintptr_t>(p);
      at = (at + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
      block->data_ = reinterpret_cast<char*>(at);
      ::madvise(block->data_, size, MADV_HUGEPAGE);
    }
    return block;
  }
  ~BlockMemory() { ::munmap(base_, mapped_); }
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;

  char* data() const { return data_; }

 private:
  BlockMemory(void* base, std::size_t mapped) : base_(base), mapped_(mapped) {}
  void* base_;
  std::size_t mapped_;
  char* data_ = nullptr;
};

// The line's text when it reads as a turn record: without a carriage return
// before its line feed and without surrounding white space. Empty for a
// line of white space only; none for a line that is no turn record.
std::optional<std::string_view> turn_line_text(std::string_view line) {
  if (!utf8::is_valid(line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view trimmed = trim_unicode_space(line);
  if (trimmed.empty()) return trimmed;
  if (!is_turn_record_line(trimmed)) return std::nullopt;
  return trimmed;
}

// turn_line_text of every line, on several threads when there are many:
// reading the lines is the bulk of a start with a long window.
std::vector<std::optional<std::string_view>> turn_line_texts(const std::vector<std::string_view>& lines) {
  std::vector<std::optional<std::string_view>> out(lines.size());
  constexpr std::size_t kLinesPerThread = 64;
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, lines.size() / kLinesPerThread});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < lines.size();) out[i] = turn_line_text(lines[i]);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers, same result
    }
  }
  work();
  return out;
}

// The newest `window` records among the lines, in file order. The lines are
// read from the newest back, the ones still wanted in one piece each round,
// and reading stops once the window is full. `read_range` gives the bytes of
// [offset, offset + length), or fails.
template <class ReadRange>
std::expected<MemoryStore::Turns, std::error_code> newest_records(const std::vector<LineSpan>& lines, std::size_t window,
                                                                  ReadRange&& read_range,
                                                                  const std::function<void(std::size_t)>& on_skipped) {
  MemoryStore::Turns out;
  std::size_t end = lines.size();
  while (out.size() < window && end > 0) {
    const std::size_t begin = end - std::min(end, window - out.size());
    const std::uint64_t offset = lines[begin].offset;
    const std::uint64_t length = lines[end - 1].offset + lines[end - 1].length - offset;
    std::expected<Block, std::error_code> block = read_range(offset, length);
    if (!block) return std::unexpected(block.error());
    std::vector<std::string_view> texts;
    texts.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t at = lines[i].offset - offset;
      // A file cut meanwhile gives fewer bytes: its lost lines are not read.
      texts.push_back(at < block->bytes.size() ? block->bytes.substr(at, lines[i].length) : std::string_view());
    }
    const auto checked = turn_line_texts(texts);
    // Newest first, as the lines are read, each in front of the newer ones.
    for (std::size_t i = checked.size(); i-- > 0;) {
      if (texts[i].size() < lines[begin + i].length) continue;
      if (!checked[i]) {
        on_skipped(lines[begin + i].number);
      } else if (!checked[i]->empty()) {
        out.push_front(StoredTurn::from_view(block->owner, *checked[i]));
      }
    }
    end = begin;
  }
  return out;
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
  Utf8Check text;
  std::string chunk(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(raw, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    if (!text.feed(got)) return std::unexpected(not_utf8());
    scanner.feed(got);
  }
  if (!text.finish()) return std::unexpected(not_utf8());
  auto read_range = [raw](std::uint64_t offset, std::uint64_t length) -> std::expected<Block, std::error_code> {
    auto memory = BlockMemory::make(length);
    if (!memory) return std::unexpected(last_error());
    std::size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(raw, memory->data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_error());
      if (n == 0) break;  // the file was cut meanwhile
      got += static_cast<std::size_t>(n);
    }
    const std::string_view bytes(memory->data(), got);
    return Block{std::move(memory), bytes};
  };
  return newest_records(scanner.finish(), window, read_range, on_skipped);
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
  auto text = std::make_shared<const std::string>(std::move(line));
  const std::string_view view = *text;
  return from_view(std::move(text), view);
}

StoredTurn StoredTurn::from_view(std::shared_ptr<const void> owner, std::string_view line) {
  StoredTurn t;
  t.owner_ = std::move(owner);
  t.line_ = line;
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
  return read_turn_record(line_).value_or(TurnRecord{});
}

json::Value StoredTurn::value() const {
  if (record_) return turn_record_to_value(*record_);
  return turn_record_to_value(record());
}

json::Value StoredTurn::summary() const {
  if (record_) return turn_summary(*record_);
  return read_turn_summary(line_).value_or(json::Value());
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
  // The turns are read into records before `text` goes away.
  auto read_range = [text](std::uint64_t offset, std::uint64_t length) -> std::expected<Block, std::error_code> {
    return Block{nullptr, text.substr(offset, length)};
  };
  std::vector<TurnRecord> out;
  auto turns = newest_records(scanner.finish(), std::max<std::size_t>(window, 1), read_range, on_skipped);
  if (turns) {
    for (const StoredTurn& turn : *turns) out.push_back(turn.record());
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
