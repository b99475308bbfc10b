#include "settings/dotenv.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vorn::settings {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct GrammarCase {
  std::string name;
  std::string text;
  Pairs assignments;
  std::optional<std::size_t> rejected_line;
};

class DotenvGrammar : public testing::TestWithParam<GrammarCase> {};

TEST_P(DotenvGrammar, Parses) {
  const GrammarCase& c = GetParam();
  const DotenvParse parsed = parse_dotenv(c.text);
  EXPECT_EQ(parsed.assignments, c.assignments);
  EXPECT_EQ(parsed.rejected_line, c.rejected_line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DotenvGrammar,
    testing::Values(
        GrammarCase{"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}, {}},
        GrammarCase{"comments_and_blanks", "# top\n\n   # indented\n\t\nA=1", {{"A", "1"}}, {}},
        GrammarCase{"export_prefix", "export A=1\nexport\tB = 2 ", {{"A", "1"}, {"B", "2"}}, {}},
        GrammarCase{"export_is_also_a_key", "exportA=1\nexport=2", {{"exportA", "1"}, {"export", "2"}}, {}},
        GrammarCase{"key_characters", "_a.b9=x", {{"_a.b9", "x"}}, {}},
        GrammarCase{"unquoted_trimmed_with_inline_comment", "A=  two words   # note", {{"A", "two words"}}, {}},
        GrammarCase{"hash_inside_unquoted", "A=x#y", {{"A", "x#y"}}, {}},
        GrammarCase{"empty_value", "A=\nB=''\nC=\"\"", {{"A", ""}, {"B", ""}, {"C", ""}}, {}},
        GrammarCase{"single_quotes_literal", R"(A='x # y \n \\')", {{"A", R"(x # y \n \\)"}}, {}},
        GrammarCase{"double_quote_escapes", R"(A="a\nb\"c\\d" # after)", {{"A", "a\nb\"c\\d"}}, {}},
        GrammarCase{"quoted_keeps_edges", "A=\"  x  \"", {{"A", "  x  "}}, {}},
        GrammarCase{"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, {}},
        GrammarCase{"later_duplicate_kept_in_order", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}, {}},
        // A rejected line ends the parse; the lines before it stand.
        GrammarCase{"no_equals_stops", "A=1\nJUST_A_KEY\nB=2", {{"A", "1"}}, 2},
        GrammarCase{"bad_key_stops", "A=1\n1A=2\nB=3", {{"A", "1"}}, 2},
        GrammarCase{"dash_in_key", "A-B=1", {}, 1},
        GrammarCase{"unknown_escape", R"(A="tab\t")", {}, 1},
        GrammarCase{"unclosed_double", "A=1\nB=\"open\nC=3", {{"A", "1"}}, 2},
        GrammarCase{"unclosed_single", "A='open", {}, 1},
        GrammarCase{"text_after_quote", "A='x' y", {}, 1},
        GrammarCase{"invalid_utf8", "A=1\nB=\xff\nC=3", {{"A", "1"}}, 2},
        GrammarCase{"nul_byte", std::string("A=1\nB=x\0y\n", 10), {{"A", "1"}}, 2}),
    [](const auto& info) { return info.param.name; });

// A scratch folder tree and a few variable names private to this process.
class DotenvLoad : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("vorn-dotenv-" + std::to_string(::getpid()) + "-" +
                                                      testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "a" / "b");
    prefix_ = "VORN_DOTENV_TEST_" + std::to_string(::getpid()) + "_";
  }
  void TearDown() override {
    for (const char* v : {"ONE", "TWO", "THREE", "ENV"}) ::unsetenv(var(v).c_str());
    std::filesystem::remove_all(root_);
  }
  std::string var(const char* name) const { return prefix_ + name; }
  void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }
  static std::optional<std::string> get(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::filesystem::path root_;
  std::string prefix_;
};

TEST_F(DotenvLoad, FoundInAParentAndApplied) {
  write(root_ / ".env", var("ONE") + "=1\nexport " + var("TWO") + "=\"two words\"\n");
  load_dotenv_from(root_ / "a" / "b");
  EXPECT_EQ(get(var("ONE")), "1");
  EXPECT_EQ(get(var("TWO")), "two words");
}

TEST_F(DotenvLoad, NearestFileWinsAndAFolderNamedDotenvIsSkipped) {
  write(root_ / ".env", var("ONE") + "=root\n");
  std::filesystem::create_directory(root_ / "a" / "b" / ".env");
  write(root_ / "a" / ".env", var("ONE") + "=nearer\n");
  EXPECT_EQ(find_dotenv(root_ / "a" / "b"), root_ / "a" / ".env");
  load_dotenv_from(root_ / "a" / "b");
  EXPECT_EQ(get(var("ONE")), "nearer");
}

TEST_F(DotenvLoad, TheEnvironmentWins) {
  ::setenv(var("ENV").c_str(), "from-env", 1);
  write(root_ / ".env", var("ENV") + "=from-file\n" + var("ONE") + "=first\n" + var("ONE") + "=second\n");
  load_dotenv_from(root_);
  EXPECT_EQ(get(var("ENV")), "from-env");
  // The first assignment set it, so the second one finds it set.
  EXPECT_EQ(get(var("ONE")), "first");
}

TEST_F(DotenvLoad, MalformedLineStopsTheLoading) {
  write(root_ / ".env", var("ONE") + "=1\nthis is not an assignment\n" + var("TWO") + "=2\n");
  load_dotenv_from(root_);
  EXPECT_EQ(get(var("ONE")), "1");
  EXPECT_EQ(get(var("TWO")), std::nullopt);
}

TEST_F(DotenvLoad, MissingFileChangesNothing) {
  // Nothing in the tree; a file further up (outside the tree) may exist.
  if (const auto found = find_dotenv(root_ / "a" / "b")) {
    EXPECT_FALSE(found->string().starts_with(root_.string()));
  }
  load_dotenv_from(root_ / "a" / "b");
  EXPECT_EQ(get(var("ONE")), std::nullopt);
}

}  // namespace
}  // namespace vorn::settings
