/*
 * Checks saving and loading of settings against a real file system. Each test works in a fresh
 * temporary folder, plants or saves files there, then looks at the returned result and, where a
 * save is involved, at the bytes, mode bits and folder listing left behind. Expected file text
 * comes from write_settings_pretty, so the tests tie the file to the serializer and do not fix the
 * format themselves. The failure tests plant an old file first and require it unchanged
 * afterwards. Process-wide state such as the umask or working directory is put back before an
 * assertion can leave the test.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/saved_settings.hpp"

namespace fs = std::filesystem;
using vorn::settings::load_saved_settings;
using vorn::settings::save_settings_file;
using vorn::settings::SavedSettings;
using vorn::settings::write_settings_pretty;

namespace {

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "vorn-settings-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so templ holds the real folder name only after
    // this call, and dir_ must be set from it afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    // One test takes the owner's write permission away, and remove_all cannot delete entries from
    // such a folder. The error_code overloads keep cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  static void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, so a regular file with mode 0600 compares
    // equal to 0600.
    return st.st_mode & 07777;
  }
  // Every entry of a folder, so a test can see that no temporary file stayed.
  static std::vector<std::string> entries(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    // directory_iterator gives entries in no fixed order, so they are sorted to compare with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
  }

  static SavedSettings sample() {
    SavedSettings s;
    s.bind = "127.0.0.1:9000";
    s.signer_uri = "//Alice";
    // 2^100 does not fit in 64 bits, so the round trip fails if the number is narrowed anywhere on
    // the way.
    s.min_gas_wei = static_cast<vorn::json::u128>(1) << 100;
    s.bootnodes = std::vector<std::string>{"a", "b"};
    return s;
  }

  fs::path dir_;
};

TEST_F(SettingsFile, LoadOutcomes) {
  write_file(dir_ / "good.json", "{\"bind\":\"x\",\"spawn_x\":3}");
  write_file(dir_ / "empty.json", "");
  write_file(dir_ / "bom.json", "\xEF\xBB\xBF{}");
  // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it, so the file fails as text
  // before JSON parsing gets a say.
  write_file(dir_ / "latin1.json", "{\"bind\":\"caf\xE9\"}");
  // The -1 ends at byte 24 of this text, the column the expected error names: 12 bytes up to the
  // first comma, 9 for the quoted name, the colon, then two for the number.
  write_file(dir_ / "bad-member.json", "{\"bind\":\"x\",\"spawn_x\":-1}");
  fs::create_directory(dir_ / "folder.json");

  struct Case {
    const char* file;
    // A value means the load must succeed with this record; nullopt means it must fail with
    // exactly the error text. A missing file or parent folder counts as success with a default
    // record.
    std::optional<SavedSettings> record;
    std::string error;
  } cases[] = {
      {"missing.json", SavedSettings{}, ""},
      {"missing-dir/x.json", SavedSettings{}, ""},
      {"good.json",
       [] {
         SavedSettings s;
         s.bind = "x";
         s.spawn_x = 3;
         return s;
       }(),
       ""},
      {"empty.json", std::nullopt, "parse settings json failed: EOF while parsing a value at line 1 column 0"},
      {"bom.json", std::nullopt, "parse settings json failed: expected value at line 1 column 1"},
      {"latin1.json", std::nullopt, "read settings failed: stream did not contain valid UTF-8"},
      {"bad-member.json", std::nullopt,
       "parse settings json failed: invalid value: integer `-1`, expected u32 at line 1 column 24"},
      {"folder.json", std::nullopt, "read settings failed: Is a directory"},
  };
  for (const auto& c : cases) {
    auto got = load_saved_settings(dir_ / c.file);
    if (c.record) {
      ASSERT_TRUE(got) << c.file << ": " << got.error();
      EXPECT_TRUE(*got == *c.record) << c.file;
    } else {
      ASSERT_FALSE(got) << c.file;
      EXPECT_EQ(got.error(), c.error) << c.file;
    }
  }
}

TEST_F(SettingsFile, SaveCreatesParentsAndWritesTheFileFormOwnerOnly) {
  // Neither a nor b exists yet, so the save has to create two levels of folders.
  const fs::path path = dir_ / "a" / "b" / "settings.json";
  auto saved = save_settings_file(path, sample());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(path), *write_settings_pretty(sample()));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(dir_ / "a" / "b"), std::vector<std::string>{"settings.json"});

  auto back = load_saved_settings(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == sample());
}

TEST_F(SettingsFile, SaveOverAWiderFileLeavesItOwnerOnly) {
  const fs::path path = dir_ / "settings.json";
  write_file(path, "{\"bind\":\"old\"}");
  fs::permissions(path, fs::perms(0644));
  // With a zero umask nothing strips mode bits behind the save's back, so the 0600 checked below
  // has to come from the save itself.
  const mode_t old_mask = ::umask(0);
  auto saved = save_settings_file(path, sample());
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), *write_settings_pretty(sample()));
}

TEST_F(SettingsFile, SaveToABareFileNameStaysInTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // A bare name has an empty parent path, so the file lands wherever the process stands. The old
  // working directory is restored before the assertions because later tests share it.
  fs::current_path(dir_);
  auto saved = save_settings_file("settings.json", SavedSettings{});
  fs::current_path(before);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(read_file(dir_ / "settings.json"), *write_settings_pretty({}));
}

TEST_F(SettingsFile, FailedSavesKeepTheOldFileAndLeaveNoTemporary) {
  const fs::path path = dir_ / "settings.json";
  const std::string old_text = "{\"bind\":\"old\"}";
  write_file(path, old_text);
  write_file(dir_ / "plain-file", "");
  fs::create_directory(dir_ / "taken");

  SavedSettings not_utf8;
  // The byte 0xFF never occurs in UTF-8, so this record fails in serialization, before the old
  // file may be touched.
  not_utf8.memory_dir = "\xFF";
  struct Case {
    const char* name;
    fs::path path;
    SavedSettings record;
    std::string error_prefix;
  } cases[] = {
      {"parent is a file", dir_ / "plain-file" / "settings.json", sample(), "create settings dir failed: "},
      {"text not UTF-8", path, not_utf8, "serialize settings failed: `memory_dir` is not valid UTF-8"},
      {"folder at the path", dir_ / "taken", sample(), "open settings failed: "},
  };
  for (const auto& c : cases) {
    auto saved = save_settings_file(c.path, c.record);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_TRUE(saved.error().starts_with(c.error_prefix)) << c.name << ": " << saved.error();
    // A prefix ending in a colon and space must be followed by a cause, so the error has to be
    // longer than the prefix. The UTF-8 case already spells out its cause.
    if (c.error_prefix.ends_with(": ")) {
      EXPECT_GT(saved.error().size(), c.error_prefix.size()) << c.name;
    }
    EXPECT_EQ(read_file(path), old_text) << c.name;
    EXPECT_TRUE(fs::is_directory(dir_ / "taken")) << c.name;
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"plain-file", "settings.json", "taken"})) << c.name;
  }

  // A folder the owner may not write to: nothing can be opened beside the file.
  if (::geteuid() != 0) {
    // Root passes permission checks regardless of mode, which would let this save succeed, hence
    // the guard on the user id. Mode 0500 still allows reading and entering the folder.
    fs::permissions(dir_, fs::perms(0500));
    auto saved = save_settings_file(path, sample());
    fs::permissions(dir_, fs::perms(0700));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("open settings failed: ")) << saved.error();
    EXPECT_EQ(read_file(path), old_text);
  }
}

// A write cut short by the file size limit must not cost the saved settings:
// the child process saves under a limit smaller than the new text.
TEST_F(SettingsFile, AWriteThatBreaksOffKeepsTheOldFile) {
  const fs::path path = dir_ / "settings.json";
  const std::string old_text = *write_settings_pretty(sample());
  write_file(path, old_text);

  SavedSettings big = sample();
  big.personality = std::string(64 * 1024, 'p');
  // The size limit and the ignored signal belong to a process, and a lowered hard limit cannot be
  // raised again without privilege, so both are confined to a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ kills the process at the limit. Ignored, it lets the write fail with an
    // error that the save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    // The personality alone is 65536 characters, so a 4096-byte limit stops the write partway
    // through.
    limit.rlim_cur = limit.rlim_max = 4096;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto saved = save_settings_file(path, big);
    // Exit codes tell the parent what happened: 3 the limit could not be set, 4 the save
    // succeeded, 5 it failed with another error, 0 the expected error. _exit skips the exit
    // handlers and buffers inherited from the parent.
    if (saved) ::_exit(4);
    ::_exit(saved.error().starts_with("write settings failed: ") ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings.json"});
}

}  // namespace
