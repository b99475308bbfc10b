/*
 * Checks how a chain specification is found, read and changed. load_chain_spec picks among inline
 * text, a file and a download, and its result decides nothing by itself: is_frontier_runtime reads
 * the flavour out of such a text, and set_spec_boot_nodes rewrites its boot nodes. The downloader
 * is passed in as a function, so the tests use no network and can fail when a download is tried at
 * all. Downloaded bytes go through the same repair that the utf8_lossy test checks alone.
 */
#include "chain/chain_spec.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/scale_test_util.hpp"

namespace vorn::chain {
namespace {

using settings::RuntimeMode;

TEST(Flavour, DecidedByModeThenSpecification) {
  struct Case {
    RuntimeMode mode;
    std::optional<std::string> spec;
    bool frontier;
  };
  // Native and Frontier settle the matter whatever the specification says. In Auto a boolean at
  // the top level decides, so false there wins over true under "properties"; a value of another
  // type, such as "yes", is passed over and "properties" is asked. Only a JSON true counts, not
  // "true" or 1, and text that is no JSON object means false.
  const Case cases[] = {
      {RuntimeMode::Native, std::string(R"({"isEthereum":true})"), false},
      {RuntimeMode::Frontier, std::nullopt, true},
      {RuntimeMode::Auto, std::nullopt, false},
      {RuntimeMode::Auto, std::string("not json"), false},
      {RuntimeMode::Auto, std::string(R"({"isEthereum":true})"), true},
      {RuntimeMode::Auto, std::string(R"({"isEthereum":false,"properties":{"isEthereum":true}})"), false},
      {RuntimeMode::Auto, std::string(R"({"isEthereum":"true"})"), false},
      {RuntimeMode::Auto, std::string(R"({"isEthereum":"yes","properties":{"isEthereum":true}})"), true},
      {RuntimeMode::Auto, std::string(R"({"properties":{"isEthereum":1}})"), false},
      {RuntimeMode::Auto, std::string(R"([{"isEthereum":true}])"), false},
      {RuntimeMode::Auto, std::string(""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_frontier_runtime(c.mode, c.spec), c.frontier) << c.spec.value_or("<none>");
  }
}

TEST(BootNodes, ReplaceTheSpecificationsOwn) {
  // The old list is replaced, not extended, and the whole document is written anew with its keys
  // sorted at each depth: "z" and "b" change places too.
  auto out = set_spec_boot_nodes(R"({"name":"X","bootNodes":["/dns/old"],"a":{"z":1,"b":2}})", {"/dns/one", "/dns/two"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":{"b":2,"z":1},"bootNodes":["/dns/one","/dns/two"],"name":"X"})");
  auto added = set_spec_boot_nodes(R"({"name":"X"})", {"/dns/one"});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, R"({"bootNodes":["/dns/one"],"name":"X"})");
  // There is nowhere to put the list unless the text is a JSON object.
  EXPECT_FALSE(set_spec_boot_nodes("[1]", {"/dns/one"}));
  EXPECT_FALSE(set_spec_boot_nodes("", {"/dns/one"}));
}

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    path = ::testing::TempDir() + "chain_spec_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           ".json";
    // The stream is a temporary, closed at the end of this statement, so the content is in the
    // file before a test loads it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// For tests in which another source must win: being called is itself the failure, and the empty
// string only satisfies the return type.
SpecDownloader never() {
  return [](const std::string&) -> std::expected<std::string, SpecDownloadFailure> {
    ADD_FAILURE() << "no download expected";
    return std::string();
  };
}

TEST(LoadChainSpec, TakesTheFirstSourceThatApplies) {
  UpstreamConfig c;
  // Blank text counts as not set. With no other source the load succeeds and holds no
  // specification, which is not an error.
  c.chain_spec_text = "  ";
  auto none = load_chain_spec(c, never());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  c.chain_spec_text = " {\"a\":1} ";
  auto text = load_chain_spec(c, never());
  ASSERT_TRUE(text && *text);
  // Trimming only decides whether there is text; what is returned keeps its spaces.
  EXPECT_EQ(**text, " {\"a\":1} ");

  TempFile f("{\"isEthereum\":true}");
  c.chain_spec_text = std::nullopt;
  c.chain_spec_path = f.path;
  // Both a path and a URL are set from here on, and the path wins.
  c.chain_spec_url = "https://example.invalid/spec.json";
  auto file = load_chain_spec(c, never());
  ASSERT_TRUE(file && *file);
  EXPECT_EQ(**file, "{\"isEthereum\":true}");

  TempFile empty("");
  c.chain_spec_path = empty.path;
  auto e = load_chain_spec(c, never());
  ASSERT_TRUE(e && *e);
  // An empty file is a specification with empty text, not a missing one, so the URL is not tried.
  EXPECT_EQ(**e, "");
}

TEST(LoadChainSpec, FileFailuresNameThePath) {
  UpstreamConfig c;
  c.chain_spec_path = "/nonexistent/dir/spec.json";
  c.chain_backend = settings::ChainBackendKind::Rpc;
  auto r = load_chain_spec(c, never());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read chain spec /nonexistent/dir/spec.json");
  ASSERT_NE(r.error().cause(), nullptr);

  // The byte 0xff cannot occur in UTF-8. A file holding it is refused under the same message as
  // one that cannot be opened, whereas a download is repaired.
  TempFile bad(std::string("{\"a\":\"\xff\"}"));
  c.chain_spec_path = bad.path;
  auto invalid = load_chain_spec(c, never());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "read chain spec " + bad.path);
}

TEST(LoadChainSpec, DownloadsWithTheirContexts) {
  UpstreamConfig c;
  c.chain_spec_url = "https://example.invalid/spec.json";
  // Builds a downloader that fails at the given stage. The stage picks the outer message, and the
  // inner error stays below it as the cause.
  auto answer = [](SpecDownloadFailure::Kind kind) -> SpecDownloader {
    return [kind](const std::string&) -> std::expected<std::string, SpecDownloadFailure> {
      return std::unexpected(SpecDownloadFailure{kind, Error("HTTP status client error (404 Not Found)")});
    };
  };
  auto status = load_chain_spec(c, answer(SpecDownloadFailure::Kind::Status));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "chain spec http status https://example.invalid/spec.json");
  EXPECT_EQ(status.error().cause()->message(), "HTTP status client error (404 Not Found)");
  EXPECT_EQ(load_chain_spec(c, answer(SpecDownloadFailure::Kind::Transport)).error().message(),
            "download chain spec https://example.invalid/spec.json");
  EXPECT_EQ(load_chain_spec(c, answer(SpecDownloadFailure::Kind::Body)).error().message(),
            "read chain spec body https://example.invalid/spec.json");

  SpecDownloader lossy = [](const std::string& url) -> std::expected<std::string, SpecDownloadFailure> {
    EXPECT_EQ(url, "https://example.invalid/spec.json");
    return std::string("{\"n\":\"a\xff\xe2\x82z\"}");
  };
  auto body = load_chain_spec(c, lossy);
  ASSERT_TRUE(body && *body);
  // Two replacement characters (EF BF BD): one for the stray 0xff, and one for E2 82 together, the
  // start of a three-byte character that "z" cuts short.
  EXPECT_EQ(**body, "{\"n\":\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"}");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  // Three bytes of a valid four-byte start are one part and give one replacement.
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  // A0 may not follow ED, since that would encode a surrogate, so no two of these bytes belong
  // together and each is replaced alone. The same holds for C0 80 below, with two.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vorn::chain
