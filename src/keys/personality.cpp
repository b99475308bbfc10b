/*
 * Draws a random Big Five text for an agent and keeps such texts in a JSON file that maps agent id
 * to text. A text goes from a per-thread ChaCha20 stream through unbiased scores to a formatted
 * string, and touches no file on the way. Storing parses the whole file, sets one entry and writes
 * the whole file again, so two updates must not overlap; the coroutine at the end ensures that
 * with its lock. Reading one entry takes no lock and turns every failure into an empty result.
 */
#include "keys/personality.hpp"

#include <sodium/crypto_stream_chacha20.h>
#include <sodium/randombytes.h>
#include <sodium/utils.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "keys/files.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/atomic_file.hpp"
#include "platform/utf8.hpp"
#include "settings/text.hpp"

namespace vorn::keys {

namespace {

using json::Category;
using json::Reader;
using json::Result;

constexpr json::Field kFileFields[] = {{"agents", json::Presence::Required}};
constexpr json::RecordSpec kFileSpec{"struct PersonalityFile", kFileFields};

constexpr std::string_view kInstruction =
    "按当前五维在合法动作内表达风险偏好与措辞；遵守 actionCatalog 与同格约束。";

// Draws above this low word would favour the first scores of 0..100.
constexpr std::uint32_t kRejectAbove = 101u * (1u << 25) - 1u;

// Walks the object by hand, one entry per pass, and puts a key in the map only once its text has
// been read. An error at any point drops the entries gathered so far.
Result<std::map<std::string, std::string>> read_text_map(Reader& r) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.peek_error(Category::Eof, "EOF while parsing a value"));
  if (*c != '{') return std::unexpected(r.invalid_type("a map"));
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.eat();
  std::map<std::string, std::string> out;
  bool first = true;
  for (;;) {
    auto k = r.peek_ws();
    if (k == '}') break;
    // A comma counts only after an entry. In `{,` it falls through to the first-entry branch and
    // then fails as a key that is not a string.
    if (k == ',' && !first) {
      r.eat();
      k = r.peek_ws();
    } else if (!k) {
      return std::unexpected(r.peek_error(Category::Eof, "EOF while parsing an object"));
    } else if (first) {
      first = false;
    } else {
      return std::unexpected(r.peek_error(Category::Syntax, "expected `,` or `}`"));
    }
    // Reached only after a comma, since a closing brace at the start of a pass has already left
    // the loop: `{}` is accepted, `{"a":"x",}` is not.
    if (k == '}') return std::unexpected(r.peek_error(Category::Syntax, "trailing comma"));
    if (!k) return std::unexpected(r.peek_error(Category::Eof, "EOF while parsing a value"));
    if (k != '"') return std::unexpected(r.peek_error(Category::Syntax, "key must be a string"));
    r.eat();
    auto key = r.parse_string_body();
    if (!key) return std::unexpected(std::move(key.error()));
    auto colon = r.peek_ws();
    if (colon != ':') {
      return std::unexpected(colon ? r.peek_error(Category::Syntax, "expected `:`")
                                   : r.peek_error(Category::Eof, "EOF while parsing an object"));
    }
    r.eat();
    auto text = r.read_string();
    if (!text) return std::unexpected(r.fix(std::move(text.error())));
    out.insert_or_assign(std::move(*key), std::move(*text));
  }
  r.eat();
  // Pairs with the enter() above; the error paths skip it because the parse is given up there.
  r.leave();
  return out;
}

// One ChaCha20 key stream per thread, keyed from the system random source.
class ThreadGenerator {
 public:
  ThreadGenerator() {
    (void)crypto::sodium_ready();
    randombytes_buf(key_.data(), key_.size());
  }
  ~ThreadGenerator() { sodium_memzero(key_.data(), key_.size()); }
  // A copy would hold the same key and counter and so repeat the same draws.
  ThreadGenerator(const ThreadGenerator&) = delete;
  ThreadGenerator& operator=(const ThreadGenerator&) = delete;

  std::uint32_t next_u32() {
    if (index_ == words_.size()) refill();
    return words_[index_++];
  }

 private:
  void refill() {
    // Each refill uses a fresh nonce, so no key stream block repeats.
    std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce{};
    // Spreads the counter over the nonce, lowest byte first: 258 gives 2, 1, then zeros.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(counter_ >> (8 * i));
    ++counter_;
    // 64 words of 4 bytes make 256 bytes, which is four ChaCha20 blocks for each refill.
    std::array<unsigned char, sizeof(std::uint32_t) * 64> bytes{};
    crypto_stream_chacha20(bytes.data(), bytes.size(), nonce.data(), key_.data());
    std::memcpy(words_.data(), bytes.data(), bytes.size());
    sodium_memzero(bytes.data(), bytes.size());
    index_ = 0;
  }

  std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> key_{};
  std::array<std::uint32_t, 64> words_{};
  // Starts at the end, so the first draw refills instead of handing out the zeros in words_.
  std::size_t index_ = words_.size();
  std::uint64_t counter_ = 0;
};

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

}  // namespace

std::filesystem::path personality_file_path(const std::filesystem::path& settings_path) {
  return beside_settings(settings_path, kPersonalityFileName);
}

// The encoding is checked over all bytes before parsing, so bad bytes in an ignored key also fail
// the file.
json::Result<PersonalityFile> read_personality_file(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) {
    json::Error e;
    e.text = "stream did not contain valid UTF-8";
    return std::unexpected(std::move(e));
  }
  Reader r(bytes);
  PersonalityFile file;
  // The index argument goes unused because the spec has a single field, so each call is for
  // `agents`.
  auto got = json::read_record(r, kFileSpec, [&](std::size_t) -> Result<void> {
    auto agents = read_text_map(r);
    if (!agents) return std::unexpected(std::move(agents.error()));
    file.agents = std::move(*agents);
    return {};
  });
  if (!got) return std::unexpected(std::move(got.error()));
  if (auto end = r.end(); !end) return std::unexpected(std::move(end.error()));
  return file;
}

std::expected<std::string, std::string> write_personality_file_pretty(const PersonalityFile& file) {
  std::string out;
  out.reserve(128);
  out += "{\n  \"agents\": ";
  if (file.agents.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    // The map yields ids in byte order, so "10" is written before "9" and the same entries give
    // the same text.
    for (const auto& [id, text] : file.agents) {
      if (!utf8::is_valid(id) || !utf8::is_valid(text)) {
        return std::unexpected(std::string("personality entry is not valid UTF-8"));
      }
      out += first ? "\n    " : ",\n    ";
      first = false;
      json::append_string(out, id);
      out += ": ";
      json::append_string(out, text);
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

// The score is the high word of draw * 101. A draw of 2^31 gives 50.5 * 2^32: high word 50, low
// word 2^31, which is under the limit, so the score is 50. The largest draw gives high word 100
// and low word 2^32 - 101, which is over it and is drawn again. Each score keeps exactly 2^25
// draws, and about one draw in five is rejected, so a source that returns only rejected values
// never ends the loop.
std::uint32_t draw_score(const U32Source& next_u32) {
  for (;;) {
    const std::uint64_t p = static_cast<std::uint64_t>(next_u32()) * 101u;
    if (static_cast<std::uint32_t>(p) > kRejectAbove) continue;
    return static_cast<std::uint32_t>(p >> 32);
  }
}

// The bands hold 34, 33 and 34 scores: 0 to 33, 34 to 66, and 67 up.
std::string_view score_level(std::uint32_t score) {
  if (score <= 33) return "low";
  if (score <= 66) return "mid";
  return "high";
}

std::string personality_from(const U32Source& next_u32) {
  std::array<std::uint32_t, 5> s{};
  // All five scores are drawn before formatting, in the order O, C, E, A, N, so a fixed source
  // gives a fixed text. Rejected draws can make it use more than five values.
  for (auto& score : s) score = draw_score(next_u32);
  return fmt::format("Persona(Big Five): O={}({}), C={}({}), E={}({}), A={}({}), N={}({})\n人格契约: {}", s[0],
                     score_level(s[0]), s[1], score_level(s[1]), s[2], score_level(s[2]), s[3], score_level(s[3]),
                     s[4], score_level(s[4]), kInstruction);
}

std::string random_personality() {
  // One generator per thread needs no lock, and it is keyed on the thread's first call.
  thread_local ThreadGenerator generator;
  return personality_from([] { return generator.next_u32(); });
}

std::string personality_text(std::optional<std::string_view> display_name) {
  if (display_name) {
    const std::string_view name = settings::trim_unicode(*display_name);
    if (!name.empty()) return fmt::format("Agent display name: {}\n{}", name, random_personality());
  }
  return random_personality();
}

std::optional<std::string> read_personality(const std::filesystem::path& path, std::string_view agent_id) {
  auto bytes = files::read_whole_file(path);
  // Two failures meet here: the read itself failed, or it succeeded and found no file.
  if (!bytes || !*bytes) return std::nullopt;
  auto file = read_personality_file(**bytes);
  if (!file) return std::nullopt;
  auto it = file->agents.find(std::string(agent_id));
  if (it == file->agents.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> update_personality_file(const std::filesystem::path& path, std::string_view agent_id,
                                                         std::string_view text) {
  auto bytes = files::read_whole_file(path);
  if (!bytes) return std::unexpected("existing personality file cannot be read and was left unchanged: " +
                                     bytes.error().message());
  PersonalityFile file;
  // With no file yet, the update starts from an empty map and creates the file below.
  if (*bytes) {
    auto parsed = read_personality_file(**bytes);
    if (!parsed) {
      return std::unexpected("existing personality file is not valid and was left unchanged: " +
                             parsed.error().message());
    }
    file = std::move(*parsed);
  }
  file.agents.insert_or_assign(std::string(agent_id), std::string(text));
  // The text is built in full before the disk is touched, so an id or text that is not UTF-8
  // leaves the old file as it was.
  auto out = write_personality_file_pretty(file);
  if (!out) return std::unexpected(std::move(out.error()));
  if (auto dirs = files::create_parent_dirs(path); !dirs) return std::unexpected(dirs.error().message());
  if (auto w = files::write_file_atomic(path, *out, kOwnerOnly); !w) return std::unexpected(w.error().message());
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> store_personality(async::AsyncMutex& lock,
                                                                           async::BlockingPool& pool,
                                                                           std::filesystem::path path,
                                                                           std::string agent_id, std::string text) {
  // The guard lives in the coroutine frame until the pool's result is back, so the lock covers the
  // read as well as the write. The closure owns its path and strings and borrows nothing from the
  // caller.
  auto guard = co_await lock.lock();
  auto work = [path = std::move(path), agent_id = std::move(agent_id), text = std::move(text)] {
    return update_personality_file(path, agent_id, text);
  };
  auto job = async::run_blocking(pool, std::move(work));
  co_return co_await std::move(job);
}

}  // namespace vorn::keys
