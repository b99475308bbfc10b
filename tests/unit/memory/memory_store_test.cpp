/*
 * Tests the memory store, which keeps a bounded list of recent turns per namespace and appends
 * each turn to that namespace's file. An append changes the list first and then does the file
 * work; a load goes the other way, filling the lists from the newest lines of the files. The
 * window limits only the lists, so a later load with a larger window brings back older turns.
 * Numbered records run through the tests: the number is stored in the record's detail and read
 * back to compare content and order.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory/memory_files.hpp"
#include "memory/memory_store.hpp"
#include "memory_test_support.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "support/captured_log.hpp"

using namespace vorn;
using namespace vorn::memory;
namespace fs = std::filesystem;

namespace {

// The number i goes into the time, the detail and the epoch, so two records with different numbers
// differ in several fields.
TurnRecord record(int i, std::string op = "submit") {
  TurnRecord r;
  r.ts = 1000 + i;
  r.op = std::move(op);
  r.detail = json::object();
  r.detail.set("i", i);
  r.mode_epoch = static_cast<std::uint64_t>(i);
  return r;
}

// The text has no line ending; the tests add "\n" or "\r\n" themselves.
std::string line(int i) {
  std::string out;
  write_turn_record(record(i), out);
  return out;
}

std::vector<int> ids(const std::vector<TurnRecord>& turns) {
  std::vector<int> out;
  // Dereferences without a check, so the turns passed in must carry an integer "i" in their
  // detail.
  for (const auto& t : turns) out.push_back(static_cast<int>(*t.detail.find("i")->as_i64()));
  return out;
}

std::vector<int> ids_of(const MemoryStore& store, std::string_view ns) {
  auto turns = store.turns(ns);
  // A namespace that does not exist fails the test, so an empty result without a failure means an
  // existing but empty list.
  EXPECT_TRUE(turns.has_value()) << ns;
  return turns ? ids(*turns) : std::vector<int>{};
}

using vorn::testing::CapturedLog;

}  // namespace

class MemoryStoreTest : public vorn::memory::testing::TempDirTest {
 protected:
  // A folder that the fixture class here does not create: tests that put files in it first make it
  // themselves, and the others leave that to the store.
  fs::path dir() const { return root_ / "game"; }
  // Returns null after recording a failure, so callers assert on the pointer before using it.
  std::shared_ptr<MemoryStore> load(std::size_t window) {
    auto store = load_memory_store(dir(), window);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().chain());
    return store ? *store : nullptr;
  }
};

TEST_F(MemoryStoreTest, WindowKeepsTheNewestAndTheFileKeepsEverything) {
  struct Case {
    std::size_t window;
    int appends;
    std::vector<int> kept;
  } cases[] = {
      {2, 3, {2, 3}},
      {1, 3, {3}},
      {0, 2, {2}},  // a window of 0 counts as 1
      {5, 3, {1, 2, 3}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path d = root_ / std::to_string(n++);
    MemoryStore store(d, c.window);
    for (int i = 1; i <= c.appends; ++i) {
      store.append_turn_blocking("a:b", record(i));
      // Checked after each append, so the list may not exceed its bound even between appends.
      EXPECT_LE(store.turns("a:b")->size(), std::max<std::size_t>(c.window, 1));
    }
    EXPECT_EQ(ids_of(store, "a:b"), c.kept) << c.window;
    std::string expected;
    for (int i = 1; i <= c.appends; ++i) expected += line(i) + "\n";
    EXPECT_EQ(read_file(d / "613a62.jsonl"), expected);
  }
}

// Namespaces are compared byte for byte: case and a trailing space make a different one, with its
// own file (613a62, 413a42, 613a6220), and a prefix such as "a:" finds nothing.
TEST_F(MemoryStoreTest, NamespacesAreExactTexts) {
  MemoryStore store(dir(), 8);
  store.append_turn_blocking("a:b", record(1));
  store.append_turn_blocking("A:B", record(2));
  store.append_turn_blocking("a:b ", record(3));
  store.append_turn_blocking("\xC3\xA9", record(4));
  EXPECT_EQ(ids_of(store, "a:b"), std::vector<int>{1});
  EXPECT_EQ(ids_of(store, "A:B"), std::vector<int>{2});
  EXPECT_EQ(ids_of(store, "a:b "), std::vector<int>{3});
  EXPECT_FALSE(store.turns("a:").has_value());
  EXPECT_TRUE(fs::exists(dir() / "413a42.jsonl"));
  EXPECT_TRUE(fs::exists(dir() / "613a6220.jsonl"));
  EXPECT_EQ(read_file(dir() / "c3a9.jsonl"), line(4) + "\n");
}

// With no directory, both calls return no file work, yet the list is still changed: after the
// clear the namespace is gone.
TEST_F(MemoryStoreTest, WithoutDirectoryNoFileWork) {
  MemoryStore store(std::nullopt, 4);
  EXPECT_FALSE(store.append_turn_in_memory("ns", record(1)).has_value());
  EXPECT_FALSE(store.clear_turns_in_memory("ns").has_value());
  EXPECT_FALSE(store.turns("ns").has_value());
}

TEST_F(MemoryStoreTest, AppendHandsOutTheLineAndUpdatesTheListFirst) {
  MemoryStore store(dir(), 4);
  // The call changes only the list and returns the file work for the caller to run. The line
  // reaches the disk with run(), so dropping the returned work would leave the turn in memory
  // alone.
  auto work = store.append_turn_in_memory("a:b", record(7));
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->dir, dir());
  EXPECT_EQ(work->file_name, "613a62.jsonl");
  EXPECT_EQ(work->line, line(7) + "\n");
  EXPECT_EQ(ids_of(store, "a:b"), std::vector<int>{7});
  EXPECT_FALSE(fs::exists(dir() / "613a62.jsonl"));
  work->run();
  EXPECT_EQ(read_file(dir() / "613a62.jsonl"), line(7) + "\n");
}

TEST_F(MemoryStoreTest, ReloadKeepsTheNewestWindowInFileOrder) {
  fs::create_directories(dir());
  // Six records with an empty line, a line of spaces and a line of plain text before the last,
  // which ends in CRLF. A window of 3 keeps 4, 5 and 6, so the lines that hold no record take up
  // no place.
  write_file(dir() / "613a62.jsonl", line(1) + "\n" + line(2) + "\n" + line(3) + "\n" + line(4) + "\n" + line(5) +
                                         "\n\n   \nnot json at all\n" + line(6) + "\r\n");
  auto store = load(3);
  ASSERT_TRUE(store);
  EXPECT_EQ(ids_of(*store, "a:b"), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(store->window(), 3u);
  EXPECT_EQ(store->memory_dir(), dir());

  // Appends after a restart continue the same file.
  store->append_turn_blocking("a:b", record(7));
  auto again = load(8);
  ASSERT_TRUE(again);
  // The larger window brings back records 1 to 3, which the first load had left out of its list
  // but not removed from the file.
  EXPECT_EQ(ids_of(*again, "a:b"), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(MemoryStoreTest, LinesPaddedWithAnyWhiteSpaceRead) {
  fs::create_directories(dir());
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  // The padding includes two spaces outside ASCII, U+00A0 and U+3000, and the last line has no
  // newline at all but is still read.
  write_file(dir() / "61.jsonl", "\t" + line(1) + " \r\n" + nbsp + line(2) + ideographic + "\n" + line(3));
  auto store = load(8);
  ASSERT_TRUE(store);
  EXPECT_EQ(ids_of(*store, "a"), (std::vector<int>{1, 2, 3}));
}

// A record may also be an array with its fields by position: time, operation, detail. The second
// line stops before the detail and is not taken as a record.
TEST_F(MemoryStoreTest, ArrayFormLinesLoad) {
  fs::create_directories(dir());
  write_file(dir() / "61.jsonl", "[1.5,\"submit\",{\"i\":1}]\n[1.5,\"submit\"]\n");
  auto store = load(8);
  ASSERT_TRUE(store);
  EXPECT_EQ(ids_of(*store, "a"), std::vector<int>{1});
}

TEST_F(MemoryStoreTest, OnlyHexNamedJsonlFilesLoad) {
  fs::create_directories(dir());
  for (const char* name : {"abc.jsonl", "zz.jsonl", "ff.jsonl", "+a.jsonl", "613a62.JSONL", "613a62.json",
                           "a\xC3\xA9" "b.jsonl", "61.62.jsonl", "c3.jsonl"}) {
    // Each wrongly named file holds a good record, so its absence from the store can only come
    // from its name.
    write_file(dir() / name, line(1) + "\n");
  }
  write_file(dir() / "c3a9.jsonl", line(2) + "\n");
  write_file(dir() / "6e.jsonl", "");  // an empty file still makes its namespace
  auto store = load(8);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->namespaces(), (std::vector<std::string>{"n", "\xC3\xA9"}));
  EXPECT_EQ(ids_of(*store, "\xC3\xA9"), std::vector<int>{2});
  EXPECT_EQ(store->turns("n")->size(), 0u);
}

TEST_F(MemoryStoreTest, NamesDifferingInDigitCaseShareOneNamespace) {
  fs::create_directories(dir());
  write_file(dir() / "613a62.jsonl", line(1) + "\n" + line(2) + "\n");
  write_file(dir() / "613A62.jsonl", line(3) + "\n");
  auto store = load(8);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->namespaces(), std::vector<std::string>{"a:b"});
  auto got = ids_of(*store, "a:b");
  // Both names decode to "a:b", and the two files are not merged: one list stands alone. Either is
  // accepted, because the order in which a directory is listed is not specified.
  EXPECT_TRUE(got == (std::vector<int>{1, 2}) || got == std::vector<int>{3});
}

// Every line in reach of the window that is not a turn record is skipped
// with a warning naming its file and line; many of them in one file give one
// warning with their count. Blank lines and lines older than the window are
// passed over silently.
TEST_F(MemoryStoreTest, UnreadableLinesAreSkippedWithAWarning) {
  const std::string file = (dir() / "61.jsonl").string();
  // Bare unless the scratch folder's path holds a space.
  const std::string shown_file = log::FieldValue(file).render();
  auto named = [&](int n) {
    return "memory file line is not a turn record; skipped event=standalone.memory.line_skipped file=" + shown_file +
           " line=" + std::to_string(n);
  };
  struct Case {
    const char* name;
    std::string text;
    std::size_t window;
    std::vector<int> kept;
    std::vector<std::string> warnings;
  } cases[] = {
      {"cut at an ASCII byte", line(1) + "\n{\"ts\":1,\"op\":\"sub\n" + line(2) + "\n", 8, {1, 2}, {named(2)}},
      {"not JSON, not a record, blank", "\n\ngarbage\n{\"ts\":1}\n" + line(1) + "\n[\"\xE4\xBD\xA0\"]\n", 8, {1},
       {named(3), named(4), named(6)}},
      {"many", "a\nb\n" + line(1) + "\nc\n\nd\ne\n" + line(2), 8, {1, 2},
       {"memory file lines are not turn records; skipped event=standalone.memory.lines_skipped file=" + shown_file +
        " count=5 first_line=1"}},
      {"older than the window", "garbage\n" + line(1) + "\n" + line(2) + "\n", 2, {1, 2}, {}},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so warnings from an earlier row are not counted.
    CapturedLog log;
    fs::remove_all(dir());
    fs::create_directories(dir());
    write_file(dir() / "61.jsonl", c.text);
    auto store = load(c.window);
    ASSERT_TRUE(store) << c.name;
    EXPECT_EQ(ids_of(*store, "a"), c.kept) << c.name;
    std::vector<std::string> lines;
    std::istringstream in(log.text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), c.warnings.size()) << c.name << "\n" << log.text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(" WARN vorn_standalone_api: " + c.warnings[i]), std::string::npos) << c.name << "\n" << lines[i];
    }
  }
}

// A file that is not UTF-8 text, wherever the fault sits (in reach of the
// window or not), ends the load with the file and the reading error and
// warns of nothing; a character split by the 64 KiB reads is no fault.
TEST_F(MemoryStoreTest, AFileThatIsNotUtf8EndsTheLoad) {
  const fs::path file = dir() / "61.jsonl";
  // Puts the three bytes of U+4F60 across the first 64 KiB boundary.
  const std::string pad = "[\"" + std::string((1 << 16) - 4, 'x') + "\xE4\xBD\xA0\"]\n";
  // The pad's two opening characters and 65532 x's take 65534 bytes, so two bytes of the character
  // fall before the 65536 boundary and the third after it.
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"a byte that starts nothing", line(1) + "\n\xFF\xFE\n" + line(2) + "\n", false},
      {"cut inside a character", line(1) + "\n{\"ts\":1,\"op\":\"\xE4\xBD\n" + line(2) + "\n", false},
      {"cut by the end of the file", line(1) + "\n" + line(2) + "\n\xE4\xBD", false},
      {"an overlong form", line(1) + "\n\xC0\xAF\n", false},
      {"a surrogate", line(1) + "\n\xED\xA0\x80\n", false},
      {"older than the window", "\xFF\n" + line(1) + "\n" + line(2) + "\n", false},
      {"a character across two reads", pad + line(1) + "\n", true},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    fs::remove_all(dir());
    fs::create_directories(dir());
    write_file(file, c.text);
    // Calls the loader directly, since the fixture's load() would count the expected errors as
    // failures. With a window of 1 the last record alone fills the list, so faults before it show
    // that the whole file is checked as text.
    auto store = load_memory_store(dir(), 1);
    if (c.loads) {
      ASSERT_TRUE(store) << c.name << ": " << store.error().chain();
      EXPECT_EQ(ids_of(**store, "a"), std::vector<int>{1}) << c.name;
      continue;
    }
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().message(), "read " + file.string() + ": stream did not contain valid UTF-8") << c.name;
    EXPECT_EQ(log.text(), "") << c.name;
  }
}

// The folder and its files hold the agent's history and its namespace: owner
// only, whether made here or found with wider permissions.
TEST_F(MemoryStoreTest, FolderAndFilesAreOwnerOnly) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the set-id and sticky bits as well, so a stray one would fail the comparison.
    return st.st_mode & 07777;
  };
  {
    auto store = load(8);
    ASSERT_TRUE(store);
    store->append_turn_blocking("a:b", record(1));
    EXPECT_EQ(mode(dir()), 0700u);
    EXPECT_EQ(mode(dir() / "613a62.jsonl"), 0600u);
  }
  ::chmod(dir().c_str(), 0755);
  ::chmod((dir() / "613a62.jsonl").c_str(), 0644);
  // A second file, with group write allowed, shows that the load tightens each memory file it
  // finds and not just the one made earlier.
  write_file(dir() / "61.jsonl", line(2) + "\n");
  ::chmod((dir() / "61.jsonl").c_str(), 0664);
  auto store = load(8);
  ASSERT_TRUE(store);
  EXPECT_EQ(mode(dir()), 0700u);
  EXPECT_EQ(mode(dir() / "613a62.jsonl"), 0600u);
  EXPECT_EQ(mode(dir() / "61.jsonl"), 0600u);
  // A file made by someone else after the load is tightened at its first append.
  write_file(dir() / "62.jsonl", "");
  ::chmod((dir() / "62.jsonl").c_str(), 0644);
  store->append_turn_blocking("b", record(3));
  EXPECT_EQ(mode(dir() / "62.jsonl"), 0600u);
}

TEST_F(MemoryStoreTest, LoadFailuresStopStartUp) {
  // A directory named like a memory file.
  fs::create_directories(dir() / "613a62.jsonl");
  // A directory whose name fits a memory file is not passed over like a wrongly named entry; it
  // ends the load with an error.
  auto failed = load_memory_store(dir(), 8);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("Is a directory"), std::string::npos) << failed.error().message();
  fs::remove(dir() / "613a62.jsonl");

  // A memory directory that cannot be created.
  write_file(root_ / "plain-file", "");
  EXPECT_FALSE(load_memory_store(root_ / "plain-file" / "game", 8).has_value());

  if (::geteuid() != 0) {
    write_file(dir() / "61.jsonl", line(1) + "\n");
    ::chmod((dir() / "61.jsonl").c_str(), 0);
    failed = load_memory_store(dir(), 8);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find("Permission denied"), std::string::npos) << failed.error().message();
  }
}

TEST_F(MemoryStoreTest, RemovedDirectoryIsCreatedAgain) {
  auto store = load(8);
  ASSERT_TRUE(store);
  // Removes the parent too, so the append has to create the whole path again and not just the last
  // folder.
  fs::remove_all(root_);
  store->append_turn_blocking("a:b", record(1));
  EXPECT_EQ(read_file(dir() / "613a62.jsonl"), line(1) + "\n");
}

TEST_F(MemoryStoreTest, UnwritableDirectoryStillUpdatesTheList) {
  // Root can write in spite of the 0555 mode, so the failing append could not be produced.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  CapturedLog log;
  auto store = load(8);
  ASSERT_TRUE(store);
  ::chmod(dir().c_str(), 0555);
  store->append_turn_blocking("a:b", record(1));
  // The turn stays in the list although its line could not be written, and nothing is logged by
  // the append.
  EXPECT_EQ(ids_of(*store, "a:b"), std::vector<int>{1});
  EXPECT_FALSE(fs::exists(dir() / "613a62.jsonl"));
  EXPECT_EQ(log.text(), "");
  ::chmod(dir().c_str(), 0755);
}

TEST_F(MemoryStoreTest, ClearRemovesListAndFileOnly) {
  auto store = load(8);
  ASSERT_TRUE(store);
  store->append_turn_blocking("a:b", record(1));
  // "a" is a prefix of "a:b", and its file name 61 a prefix of 613a62, so clearing by prefix would
  // wrongly take this one along.
  store->append_turn_blocking("a", record(2));
  store->clear_turns_blocking("a:b");
  EXPECT_FALSE(store->turns("a:b").has_value());
  EXPECT_FALSE(fs::exists(dir() / "613a62.jsonl"));
  EXPECT_EQ(ids_of(*store, "a"), std::vector<int>{2});
  // Clearing again, with neither list nor file, is no error.
  store->clear_turns_blocking("a:b");
  store->clear_turns_blocking("never");

  auto again = load(8);
  ASSERT_TRUE(again);
  // Since the file went with the list, the cleared namespace does not come back on the next load.
  EXPECT_EQ(again->namespaces(), std::vector<std::string>{"a"});

  // The next append starts a new list.
  store->append_turn_blocking("a:b", record(3));
  EXPECT_EQ(ids_of(*store, "a:b"), std::vector<int>{3});
}

TEST_F(MemoryStoreTest, ConcurrentAppendsNeverInterleaveWithinALine) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  // The window is far above the 200 appends made below, so the list can be checked for lost turns
  // as well as the file.
  auto store = load(2048);
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        // Thread and step are packed into one number, unique because the step stays below 1000:
        // 3007 is thread 3, step 7.
        TurnRecord r = record(t * 1000 + k);
        // Long lines: far more than one pipe buffer or page.
        r.snapshot_before = json::Value(std::string(64 * 1024 + t * 97 + k, static_cast<char>('a' + t)));
        store->append_turn_blocking("a:b", std::move(r));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::string text = read_file(dir() / "613a62.jsonl");
  std::set<int> seen;
  std::size_t lines = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    ++lines;
    auto r = read_turn_record(l);
    ASSERT_TRUE(r.has_value()) << "line " << lines << ": " << r.error().message();
    int i = static_cast<int>(*r->detail.find("i")->as_i64());
    int t = i / 1000;
    // Rebuilds the text from the number alone. For 3007 it is 65536 + 3 * 97 + 7 = 65834 times
    // 'd', so bytes from another thread would show as a wrong letter or length.
    EXPECT_EQ(r->snapshot_before->as_string(),
              std::string(64 * 1024 + t * 97 + i % 1000, static_cast<char>('a' + t)));
    seen.insert(i);
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
  // The line count alone would miss one turn written twice in place of another; the set of
  // distinct numbers catches that.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(store->turns("a:b")->size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(MemoryStoreTest, ReadMemoryTextReportsSkippedLineNumbers) {
  std::vector<std::size_t> bad;
  auto turns = read_memory_text("\xFF\n" + line(1) + "\n\n\xC3\n" + line(2), 8,
                                [&](std::size_t n) { bad.push_back(n); });
  EXPECT_EQ(bad, (std::vector<std::size_t>{4, 1}));
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0], record(1));
  EXPECT_EQ(turns[1], record(2));
}

TEST_F(MemoryStoreTest, LinesThatAreNoTurnsDoNotCountAgainstTheWindow) {
  // The newest two records lie behind a bad line and a blank one; the oldest
  // record is not looked at.
  std::vector<std::size_t> bad;
  auto turns = read_memory_text("\xFF\n" + line(1) + "\n" + line(2) + "\nnot json\n   \n" + line(3), 2,
                                [&](std::size_t n) { bad.push_back(n); });
  EXPECT_EQ(bad, (std::vector<std::size_t>{4}));
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0], record(2));
  EXPECT_EQ(turns[1], record(3));
}

TEST_F(MemoryStoreTest, LongLinesAcrossReadChunksLoad) {
  CapturedLog log;
  fs::create_directories(dir());
  std::string text;
  std::vector<TurnRecord> written;
  for (int i = 0; i < 12; ++i) {
    TurnRecord r = record(i);
    // Odd-length runs of two-byte characters, so chunk edges fall inside characters.
    std::string s;
    // Two bytes per character, so each record is over 66,000 bytes long and cannot fit in one 64
    // KiB read.
    for (int k = 0; k < 33'333 + i; ++k) s += "\xC3\xA9";
    r.detail.set("s", s);
    std::string l;
    write_turn_record(r, l);
    text += l + (i % 3 == 0 ? "\r\n" : "\n");
    written.push_back(std::move(r));
    if (i == 5) text += std::string(70'000, 'x') + "\xC3\xA9\n";  // line 7: text, but no turn record
  }
  write_file(dir() / "61.jsonl", text);
  auto store = load(10);
  ASSERT_TRUE(store);
  auto turns = store->turns("a");
  ASSERT_TRUE(turns.has_value());
  // Twelve records with a window of 10 leave numbers 2 to 11. The bad line lies among them, so it
  // is in reach and gives the one warning expected below.
  EXPECT_EQ(*turns, std::vector<TurnRecord>(written.begin() + 2, written.end()));
  std::string logged = log.text();
  EXPECT_NE(logged.find("line=7"), std::string::npos) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
}
