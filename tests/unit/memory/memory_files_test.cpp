/*
 * Tests the file layer under the memory store: how a namespace becomes a file name and back, how
 * lines are appended, and how an older file named by agent id is copied to its namespace's file.
 * Names are the hexadecimal form of the namespace's bytes plus ".jsonl", and the copy tests build
 * their paths with the same function, so a broken encoding makes them fail too. The tests on disk
 * work below root_ from the shared fixture and some count its entries, so they need it to start
 * empty.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "memory/memory_files.hpp"
#include "memory_test_support.hpp"

using namespace vorn::memory;
namespace fs = std::filesystem;

TEST(HexNames, EncodeTable) {
  struct Case {
    // A std::string rather than a C string, so that the row starting with a zero byte keeps all
    // three bytes; its length is given explicitly for the same reason.
    std::string text;
    const char* hex;
  } cases[] = {
      {"", ""},
      {"a:b", "613a62"},
      {"\xC3\xA9", "c3a9"},
      {"memory:memory-dev", "6d656d6f72793a6d656d6f72792d646576"},
      {std::string("\x00\xff\x10", 3), "00ff10"},
      {"42", "3432"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(c.text), c.hex) << c.hex;
    EXPECT_EQ(hex_encode_slice(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()), c.hex);
  }
  // A null pointer is allowed when the length is 0.
  EXPECT_EQ(hex_encode_slice(nullptr, 0), "");
  EXPECT_EQ(memory_file_name("a:b"), "613a62.jsonl");
  EXPECT_EQ(memory_file_name("abc"), "616263.jsonl");
  EXPECT_EQ(memory_file_name("\xC3\xA9"), "c3a9.jsonl");
}

// Empty text decodes to an empty string, which is a success and differs from no value. Digits of
// either case are accepted, so 613a62 and 613A62 both give "a:b": encoding after decoding need not
// restore the same file name.
TEST(HexNames, DecodeTable) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"", std::string()},
      {"613a62", std::string("a:b")},
      {"613A62", std::string("a:b")},
      {"C3a9", std::string("\xC3\xA9")},
      {"abc", std::nullopt},     // odd length
      {"zz", std::nullopt},      // not hexadecimal
      {"ff", std::nullopt},      // not UTF-8 once decoded
      {"c3", std::nullopt},      // a cut multi-byte character
      {"eda080", std::nullopt},  // a surrogate
      {"c0af", std::nullopt},    // overlong
      {"+a", std::nullopt},      // a sign is not a digit
      {"-a", std::nullopt},
      {" a", std::nullopt},
      {"0x61", std::nullopt},
      {"a\xC3\xA9" "b", std::nullopt},  // a pair would split a character
      {"00", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_decode_utf8(c.text), c.decoded) << c.text;
  }
}

// The suffix must match exactly, including case, and everything before it must decode. A bare
// ".jsonl" is therefore the empty namespace, while "61.62.jsonl" fails because a dot is left in
// the digits.
TEST(HexNames, MemoryFileEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> ns;
  } cases[] = {
      {"613a62.jsonl", std::string("a:b")},
      {"613A62.jsonl", std::string("a:b")},
      {"c3a9.jsonl", std::string("\xC3\xA9")},
      {".jsonl", std::string()},
      {"abc.jsonl", std::nullopt},
      {"zz.jsonl", std::nullopt},
      {"ff.jsonl", std::nullopt},
      {"+a.jsonl", std::nullopt},
      {"613a62.JSONL", std::nullopt},
      {"613a62.json", std::nullopt},
      {"613a62", std::nullopt},
      {"613a62.jsonl.tmp", std::nullopt},
      {"61.62.jsonl", std::nullopt},
      {"a\xC3\xA9" "b.jsonl", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namespace_of_memory_file(c.name), c.ns) << c.name;
  }
}

// The window is held within 1 to 2048. Zero rises to 1, 5000 falls to 2048, and the largest 64-bit
// value is capped rather than wrapped.
TEST(HexNames, WindowClamp) {
  EXPECT_EQ(clamp_memory_window(0), 1u);
  EXPECT_EQ(clamp_memory_window(1), 1u);
  EXPECT_EQ(clamp_memory_window(8), 8u);
  EXPECT_EQ(clamp_memory_window(2048), 2048u);
  EXPECT_EQ(clamp_memory_window(5000), 2048u);
  EXPECT_EQ(clamp_memory_window(UINT64_MAX), 2048u);
}

using AppendLine = vorn::memory::testing::TempDirTest;

TEST_F(AppendLine, CreatesDirectoriesAndAppends) {
  fs::path dir = root_ / "a" / "b";
  ASSERT_TRUE(append_line_to_file(dir, "61.jsonl", "one\n").has_value());
  ASSERT_TRUE(append_line_to_file(dir, "61.jsonl", "two\n").has_value());
  EXPECT_EQ(read_file(dir / "61.jsonl"), "one\ntwo\n");
}

// The existing text has no final newline, so the append first writes one. Without it the new line
// would be glued to the damaged one and both would be unreadable.
TEST_F(AppendLine, ClosesALineCutShortBefore) {
  write_file(root_ / "61.jsonl", "{\"ts\":1,\"op\":\"cut");
  ASSERT_TRUE(append_line_to_file(root_, "61.jsonl", "next\n").has_value());
  EXPECT_EQ(read_file(root_ / "61.jsonl"), "{\"ts\":1,\"op\":\"cut\nnext\n");
}

TEST_F(AppendLine, ReportsAFileThatCannotBeOpened) {
  // Two ways to fail: the file's name is taken by a directory, and a parent of the folder is a
  // regular file. Both come back as errors.
  fs::create_directory(root_ / "61.jsonl");
  EXPECT_FALSE(append_line_to_file(root_, "61.jsonl", "x\n").has_value());
  write_file(root_ / "file", "");
  EXPECT_FALSE(append_line_to_file(root_ / "file" / "sub", "61.jsonl", "x\n").has_value());
}

using LegacyCopy = vorn::memory::testing::TempDirTest;

TEST_F(LegacyCopy, CopiesOnceAndKeepsTheLegacyFile) {
  const std::string ns = "chain:0xabc:owner";
  // 3432 is the hexadecimal form of "42", the agent id passed to the copy below.
  fs::path legacy = root_ / "3432.jsonl";
  fs::path current = root_ / memory_file_name(ns);
  write_file(legacy, "legacy line\n");
  ::chmod(legacy.c_str(), 0640);

  auto copied = copy_legacy_memory_file(root_, "42", ns);
  ASSERT_TRUE(copied.has_value()) << copied.error().chain();
  // The value tells whether a copy was made; doing nothing is also a success, with false.
  EXPECT_TRUE(*copied);
  EXPECT_EQ(read_file(legacy), "legacy line\n");
  EXPECT_EQ(read_file(current), "legacy line\n");
  struct stat st {};
  ASSERT_EQ(::stat(current.c_str(), &st), 0);
  // Whatever the legacy file allowed, the copy is its owner's only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once the namespace's file exists it is never replaced.
  write_file(legacy, "changed\n");
  copied = copy_legacy_memory_file(root_, "42", ns);
  ASSERT_TRUE(copied.has_value());
  EXPECT_FALSE(*copied);
  EXPECT_EQ(read_file(current), "legacy line\n");

  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  // The legacy file and its copy.
  EXPECT_EQ(entries, 2);
}

// The file named by the id as given is looked for first, then the one
// named by its decimal form.
TEST_F(LegacyCopy, LooksUnderTheIdAsGivenThenUnderItsDecimalForm) {
  // The fallback goes one way only: "007" finds a file for "7", but "7" does not find one for
  // "07", nor does "07" find one for "007".
  const std::string ns = "chain:owner";
  struct Case {
    const char* agent_id;
    std::vector<const char*> legacy_ids;  // the legacy files there
    const char* copied_from;              // none: no copy
  } cases[] = {
      {"07", {"07"}, "07"},
      {"07", {"7"}, "7"},
      {"07", {"7", "07"}, "07"},
      {"007", {"7"}, "7"},
      {"00", {"0"}, "0"},
      {"07", {"007"}, nullptr},
      {"7", {"07"}, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent_id) + " #" + std::to_string(n));
    fs::path dir = root_ / std::to_string(n++);
    fs::create_directory(dir);
    // Each file's text names its own id, so the copy's content shows which source was chosen when
    // two are present.
    for (const char* id : c.legacy_ids) write_file(dir / memory_file_name(id), std::string("legacy ") + id + "\n");
    auto copied = copy_legacy_memory_file(dir, c.agent_id, ns);
    ASSERT_TRUE(copied.has_value()) << copied.error().chain();
    EXPECT_EQ(*copied, c.copied_from != nullptr);
    if (c.copied_from != nullptr) {
      EXPECT_EQ(read_file(dir / memory_file_name(ns)), std::string("legacy ") + c.copied_from + "\n");
    } else {
      EXPECT_FALSE(fs::exists(dir / memory_file_name(ns)));
    }
  }
}

// The rows fail on one of two conditions: an agent id that is not made of digits alone, or a
// namespace that is empty or only white space, Unicode spaces included.
TEST_F(LegacyCopy, ConditionsThatSkipTheCopy) {
  const std::string ns = "chain:owner";
  struct Case {
    const char* agent_id;
    const char* ns;
  } cases[] = {
      {"__unbound__", "chain:owner"},
      {"4 2", "chain:owner"},
      {"42a", "chain:owner"},
      {" 42", "chain:owner"},
      {"", "chain:owner"},
      {"42", ""},
      {"42", " \t"},
      {"42", "\xE3\x80\x80"},  // U+3000 alone is blank
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path dir = root_ / std::to_string(n++);
    fs::create_directory(dir);
    // The legacy file is put in place for each row, so a skipped copy is due to the condition and
    // not to a missing source.
    write_file(dir / memory_file_name(c.agent_id), "legacy\n");
    auto copied = copy_legacy_memory_file(dir, c.agent_id, c.ns);
    ASSERT_TRUE(copied.has_value()) << c.agent_id;
    EXPECT_FALSE(*copied) << c.agent_id << " / " << c.ns;
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1) << c.agent_id << " / " << c.ns;
  }
  // No legacy file: nothing happens.
  auto copied = copy_legacy_memory_file(root_, "77", ns);
  ASSERT_TRUE(copied.has_value());
  EXPECT_FALSE(*copied);
  EXPECT_FALSE(fs::exists(root_ / memory_file_name(ns)));
}

TEST_F(LegacyCopy, UnreadableLegacyFileFails) {
  // Root ignores the permission bits, so mode 0 would not stop the read.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::path legacy = root_ / "3432.jsonl";
  write_file(legacy, "x\n");
  ::chmod(legacy.c_str(), 0);
  auto copied = copy_legacy_memory_file(root_, "42", "ns");
  // A legacy file that exists but cannot be read is an error, unlike one that is absent, and no
  // file appears for the namespace.
  ASSERT_FALSE(copied.has_value());
  EXPECT_NE(copied.error().message().find("Permission denied"), std::string::npos) << copied.error().message();
  EXPECT_FALSE(fs::exists(root_ / memory_file_name("ns")));
}
