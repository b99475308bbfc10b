/*
 * Tests how random personality texts are made and how they are kept in a JSON file per agent id.
 * The score tests feed chosen 32-bit draws through Draws, so the mapping to 0..100 and its
 * rejected draws can be checked exactly; the text tests then build on those scores or on real
 * randomness. The file tests cover the reader and writer on strings first, then updates in a
 * scratch folder. The last one runs store_personality from several threads, where the shared lock
 * keeps one update from overwriting another.
 */
#include <array>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "keys/personality.hpp"
#include "keys_test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace vorn;
using keys::PersonalityFile;
using vorn::testing::file_mode;
using vorn::testing::other_entries;
using vorn::testing::ScratchDir;
using vorn::testing::slurp;
using vorn::testing::spit;

// Has to be 64 bits wide: it makes the products below 64-bit as well, and 100 * 2^32 would not fit
// in 32.
constexpr std::uint64_t k2p32 = 1ull << 32;
const std::string kInstruction = "按当前五维在合法动作内表达风险偏好与措辞；遵守 actionCatalog 与同格约束。";

// The smallest draw that gives `score`.
std::uint32_t first_draw_of(std::uint32_t score) {
  // A draw d stands for the score floor(d * 101 / 2^32), so the smallest draw is score * 2^32 /
  // 101 rounded up; adding 100 before the division does the rounding. For 34 that is 146028888064
  // / 101, about 1445830574.9, hence 1445830575.
  return static_cast<std::uint32_t>((score * k2p32 + 100) / 101);
}

// Hands out `draws` in order and counts how many were taken.
struct Draws {
  std::vector<std::uint32_t> values;
  std::size_t taken = 0;
  keys::U32Source source() {
    // The function holds a pointer to this object, which must outlive it and stay in place. at()
    // throws once the values run out, so code that draws too often fails instead of reading past
    // the end.
    return [this] { return values.at(taken++); };
  }
};

TEST(PersonalityScores, EveryScoreHasTheSameNumberOfAcceptedDraws) {
  // Each score s is given by exactly the 2^25 draws starting at its first
  // one; the rest of its range is rejected, so no score is favoured.
  for (std::uint32_t s = 0; s <= 100; ++s) {
    const std::uint32_t first = first_draw_of(s);
    // The two ends of the accepted range, taken by the two calls that follow. About 42.5 million
    // draws map to each score, and 2^25 of them, 33554432, are accepted.
    Draws d{{first, first + (1u << 25) - 1}};
    EXPECT_EQ(keys::draw_score(d.source()), s);
    EXPECT_EQ(keys::draw_score(d.source()), s);
    if (s > 0) {
      // The draw just below lies in the rejected tail of the score before.
      Draws below{{first - 1, first_draw_of(7)}};
      EXPECT_EQ(keys::draw_score(below.source()), 7u) << s;
    }
    // The sum is 64-bit and cannot wrap. Even for s = 100 it is 4252442868 + 33554432 =
    // 4285997300, below 2^32, so the highest score has a rejected tail too.
    if (first + (1ull << 25) < k2p32) {
      Draws past{{first + (1u << 25), first_draw_of(9)}};
      EXPECT_EQ(keys::draw_score(past.source()), 9u) << s;
      EXPECT_EQ(past.taken, 2u);
    }
  }
  // The largest possible draw lies in the tail of score 100. It is skipped, and the second draw,
  // 0, gives score 0.
  Draws top{{0xFFFFFFFFu, 0u}};
  EXPECT_EQ(keys::draw_score(top.source()), 0u);
  EXPECT_EQ(top.taken, 2u);
}

TEST(PersonalityScores, LevelBoundaries) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "low"}, {33, "low"}, {34, "mid"}, {66, "mid"}, {67, "high"}, {100, "high"}};
  for (auto [s, level] : cases) EXPECT_EQ(keys::score_level(s), level) << s;
  // In terms of the accepted draw.
  EXPECT_EQ(first_draw_of(34), 1445830575u);
  EXPECT_EQ(first_draw_of(67), 2849136722u);
}

TEST(PersonalityText, FromKnownScores) {
  // Draws are used in the order O, C, E, A, N. Each is the first of its score and so accepted at
  // once, which means that five values are enough.
  Draws d{{first_draw_of(57), first_draw_of(12), first_draw_of(88), first_draw_of(40), first_draw_of(70)}};
  EXPECT_EQ(keys::personality_from(d.source()),
            "Persona(Big Five): O=57(mid), C=12(low), E=88(high), A=40(mid), N=70(high)\n人格契约: " + kInstruction);
}

TEST(PersonalityText, RandomTextsAreWellFormedAndCoverEveryScore) {
  // Odd groups hold the scores, even ones the levels, and group 11 the instruction. `.` does not
  // match a newline, so a third line would break the match.
  const std::regex form(
      "Persona\\(Big Five\\): O=(\\d+)\\((\\w+)\\), C=(\\d+)\\((\\w+)\\), E=(\\d+)\\((\\w+)\\), "
      "A=(\\d+)\\((\\w+)\\), N=(\\d+)\\((\\w+)\\)\n人格契约: (.*)");
  std::array<int, 101> seen{};
  constexpr int kTexts = 4000;
  for (int i = 0; i < kTexts; ++i) {
    const std::string t = keys::random_personality();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t, m, form)) << t;
    EXPECT_EQ(m[11].str(), kInstruction);
    for (int k = 0; k < 5; ++k) {
      const std::string digits = m[1 + 2 * k].str();
      EXPECT_TRUE(digits == "0" || digits[0] != '0') << digits;
      const int score = std::stoi(digits);
      // Must stop the test, because the score is used as an index into `seen` below.
      ASSERT_LE(score, 100);
      EXPECT_EQ(m[2 + 2 * k].str(), keys::score_level(static_cast<std::uint32_t>(score)));
      ++seen[static_cast<std::size_t>(score)];
    }
  }
  // About 198 draws per score; a missing or a doubled score shows here.
  for (int s = 0; s <= 100; ++s) {
    // 4000 texts with 5 scores each give 20000 / 101, about 198, with a standard deviation near
    // 14. The limits are at least seven deviations away, so chance alone will hardly ever cross
    // them.
    EXPECT_GT(seen[s], 100) << s;
    EXPECT_LT(seen[s], 320) << s;
  }
}

TEST(PersonalityText, DisplayName) {
  // The name is trimmed, U+3000 included, but otherwise copied as it is, with no escaping of `<`
  // or `&`. A name that is absent, empty or blank adds no line at all.
  const struct {
    std::optional<std::string_view> name;
    std::string prefix;
  } cases[] = {
      {"  scout  ", "Agent display name: scout\nPersona(Big Five): O="},
      {"\u3000名字 x\t", "Agent display name: 名字 x\nPersona(Big Five): O="},
      {"<b>&", "Agent display name: <b>&\nPersona(Big Five): O="},
      {"   ", "Persona(Big Five): O="},
      {"", "Persona(Big Five): O="},
      {std::nullopt, "Persona(Big Five): O="},
  };
  for (const auto& c : cases) {
    const std::string t = keys::personality_text(c.name);
    EXPECT_TRUE(t.starts_with(c.prefix)) << t;
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), c.prefix.starts_with("Agent") ? 2 : 1) << t;
  }
}

TEST(PersonalityFileFormat, Reader) {
  using Map = std::map<std::string, std::string>;
  // An absent `want` means the text must be refused. Repeats are treated by level: a repeated
  // agent id keeps the last value, `y` here, but a second `agents` field is an error. An empty map
  // is valid, while a missing `agents` is not.
  const struct {
    std::string text;
    std::optional<Map> want;
  } cases[] = {
      {R"({"agents": {"7": "x"}})", Map{{"7", "x"}}},
      {R"( {"other": [1], "agents": {}} )", Map{}},
      {R"({"agents": {"7": "x", "7": "y", "8": "z"}})", Map{{"7", "y"}, {"8", "z"}}},
      {R"([{"7": "a\nb"}])", Map{{"7", "a\nb"}}},
      {R"({"agents": {"7": 5}})", std::nullopt},
      {R"({"agents": {"7": "x"}, "agents": {}})", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {R"({"agents": []})", std::nullopt},
      {R"({"agents": {"7": "x"}} x)", std::nullopt},
      {R"({"agents": {"7": "x",}})", std::nullopt},
      {"\xEF\xBB\xBF{\"agents\": {}}", std::nullopt},
      {"{\"agents\": {\"7\": \"\xC3\"}}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = keys::read_personality_file(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->agents, *c.want) << c.text;
  }
}

TEST(PersonalityFileFormat, PrettyLayout) {
  EXPECT_EQ(*keys::write_personality_file_pretty({}), "{\n  \"agents\": {}\n}");
  // Text outside ASCII is written as it is; the newline and the quote are escaped.
  EXPECT_EQ(*keys::write_personality_file_pretty({{{"7", "Persona ä\nline"}, {"8", "q\""}}}),
            "{\n  \"agents\": {\n    \"7\": \"Persona ä\\nline\",\n    \"8\": \"q\\\"\"\n  }\n}");
  // Invalid UTF-8 has to fail at the writer, because the reader would refuse the resulting file
  // and every other agent's text with it.
  EXPECT_FALSE(keys::write_personality_file_pretty({{{"7", "\xFF"}}}));
}

TEST(PersonalityFilePath, BesideTheSettingsFile) {
  EXPECT_EQ(keys::personality_file_path("settings.json").string(), "model-client-personality.json");
  EXPECT_EQ(keys::personality_file_path("/a/b/settings.json").string(), "/a/b/model-client-personality.json");
  EXPECT_EQ(keys::personality_file_path("").string(), "./model-client-personality.json");
}

TEST(PersonalityFileStore, CreatesKeepsAndReplacesEntries) {
  ScratchDir dir;
  const auto path = dir.path() / "conf" / "model-client-personality.json";
  EXPECT_EQ(keys::read_personality(path, "7"), std::nullopt);
  ASSERT_TRUE(keys::update_personality_file(path, "7", "x"));
  EXPECT_EQ(slurp(path), "{\n  \"agents\": {\n    \"7\": \"x\"\n  }\n}");
  EXPECT_EQ(file_mode(path), 0600u);
  ASSERT_TRUE(keys::update_personality_file(path, "8", "y"));
  ASSERT_TRUE(keys::update_personality_file(path, "7", "z"));
  EXPECT_EQ(keys::read_personality(path, "7"), "z");
  EXPECT_EQ(keys::read_personality(path, "8"), "y");
  // Ids are compared as exact strings, not as numbers, so neither a leading zero nor a trailing
  // blank finds agent 7.
  EXPECT_EQ(keys::read_personality(path, "07"), std::nullopt);
  EXPECT_EQ(keys::read_personality(path, "7 "), std::nullopt);
  EXPECT_TRUE(other_entries(path.parent_path(), path.filename().string()).empty());
}

TEST(PersonalityFileStore, TightensTheModeOfAnExistingFile) {
  ScratchDir dir;
  const auto path = dir.path() / "model-client-personality.json";
  spit(path, R"({"agents": {"7": "x"}})", 0644);
  ASSERT_TRUE(keys::update_personality_file(path, "8", "y"));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(keys::read_personality(path, "7"), "x");
}

TEST(PersonalityFileStore, InvalidFileIsNeverReplaced) {
  ScratchDir dir;
  const auto path = dir.path() / "model-client-personality.json";
  // Reading gives the same empty result for these as for a missing file, but an update must tell
  // the two apart. Starting afresh over an invalid file would wipe the entries of other agents.
  const std::string cases[] = {R"({"agents": {"7": 5}})", "{}", "[]", "\xEF\xBB\xBF{\"agents\": {}}", "\xFF\xFE"};
  for (const auto& bytes : cases) {
    spit(path, bytes);
    EXPECT_EQ(keys::read_personality(path, "7"), std::nullopt);
    auto stored = keys::update_personality_file(path, "7", "new");
    ASSERT_FALSE(stored) << bytes;
    EXPECT_FALSE(stored.error().empty());
    EXPECT_EQ(slurp(path), bytes);
  }
  const auto folder = dir.path() / "as-folder.json";
  stdfs::create_directory(folder);
  EXPECT_FALSE(keys::update_personality_file(folder, "7", "new"));
  EXPECT_EQ(keys::read_personality(folder, "7"), std::nullopt);
}

// An update rewrites the whole map, so two of them running at once without the lock could each
// miss the other's entry.
TEST(PersonalityFileStore, ConcurrentStoresKeepEveryEntry) {
  ScratchDir dir;
  const auto path = dir.path() / "model-client-personality.json";
  asio::io_context io;
  async::BlockingPool pool(4);
  async::AsyncMutex lock(io.get_executor());
  constexpr int kAgents = 12;
  // Atomic because the jobs may resume on any of the threads that run `io`.
  std::atomic<int> ok{0};
  for (int i = 0; i < kAgents; ++i) {
    auto job = [&, i]() -> asio::awaitable<void> {
      auto got = co_await keys::store_personality(lock, pool, path, std::to_string(i), "text " + std::to_string(i));
      if (got) ++ok;
    };
    asio::co_spawn(io, std::move(job), asio::detached);
  }
  // The jobs start here, not at co_spawn, and this returns when `io` has run out of work. The
  // counter and the file are read after that.
  vorn::testing::run_threads(io);
  pool.join();
  EXPECT_EQ(ok.load(), kAgents);
  for (int i = 0; i < kAgents; ++i) {
    EXPECT_EQ(keys::read_personality(path, std::to_string(i)), "text " + std::to_string(i));
  }
}

}  // namespace
