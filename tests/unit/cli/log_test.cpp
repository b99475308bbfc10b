/*
 * Checks how log text is made, in three steps: one field value rendered on its own, a message
 * joined with its fields, and full lines leaving a configured logger. The LogCapture tests point
 * init() at a string stream and read it back, while the colour test passes no sink and redirects
 * the process's standard output. init() changes state shared by the whole process, so each test
 * that calls it finishes by installing a plain configuration again.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

namespace vorn::log {
namespace {

TEST(LogFields, TextsAreBareUnlessTheyHoldSpaceOrQuotes) {
  struct Case {
    std::string_view text;
    std::string_view plain;  // how a field shows it
  };
  using namespace std::string_view_literals;
  // Quotes appear when the text is empty or holds a space, a quote or a control character. A
  // backslash alone does not cause them, so C:\dir stays bare, but inside quotes it is doubled.
  // The sv suffix on the NUL case keeps all three characters; as a plain C string it would end
  // after the a.
  const Case cases[] = {
      {"standalone.listen", "standalone.listen"},
      {"local_http", "local_http"},
      {"7", "7"},
      {"127.0.0.1:8790", "127.0.0.1:8790"},
      {"[::1]:0", "[::1]:0"},
      {"/x/s.json", "/x/s.json"},
      {"a=b", "a=b"},
      {R"(C:\dir)", R"(C:\dir)"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"read settings failed: e", R"("read settings failed: e")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(x"y)", R"("x\"y")"},
      {"a \"b\" \\c\nd\te", R"("a \"b\" \\c\nd\te")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there", R"("tab\there")"},
      {"\x01", R"("\u{1}")"},
      {"\x7f\x1b", R"("\u{7f}\u{1b}")"},
      {"a\0b"sv, R"("a\0b")"},
      {"", R"("")"},
      {" ", R"(" ")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldValue(c.text).render(), c.plain) << c.text;
    EXPECT_EQ(FieldValue(std::string(c.text)).render(), c.plain) << c.text;
  }
}

TEST(LogFields, NumbersAndBooleansAreBare) {
  EXPECT_EQ(FieldValue(8790).render(), "8790");
  EXPECT_EQ(FieldValue(-3).render(), "-3");
  // The largest 64-bit value, 2^64 - 1, would come out as -1 if it passed through a signed type on
  // the way.
  EXPECT_EQ(FieldValue(std::uint64_t{18446744073709551615u}).render(), "18446744073709551615");
  // All 128 bits set is 2^128 - 1, so the full 39 digits must survive.
  EXPECT_EQ(FieldValue(~static_cast<unsigned __int128>(0)).render(), "340282366920938463463374607431768211455");
  EXPECT_EQ(FieldValue(true).render(), "true");
  EXPECT_EQ(FieldValue(1.5).render(), "1.5");
  // A whole double keeps its ".0", which tells it apart from the integer 180.
  EXPECT_EQ(FieldValue(180.0).render(), "180.0");
}

TEST(LogFields, EventTextIsMessageThenFields) {
  EXPECT_EQ(format_event("vorn-standalone-api: gateway only",
                         {{"event", "standalone.listen"}, {"target", "127.0.0.1:8790"}, {"port", 8790u}}),
            "vorn-standalone-api: gateway only event=standalone.listen target=127.0.0.1:8790 port=8790");
  EXPECT_EQ(format_event("submit validation failed", {{"event", "gateway.submit.invalid"},
                                                      {"actor", "pipeline"},
                                                      {"target", "7"},
                                                      {"result_code", "InvalidPayload"}}),
            R"(submit validation failed event=gateway.submit.invalid actor=pipeline target=7 result_code=InvalidPayload)");
  EXPECT_EQ(format_event("gas balance check failed, skip in local register flow",
                         {{"event", "gateway.register.gas_check_skipped"}, {"error", "chain read failed: x"}}),
            R"(gas balance check failed, skip in local register flow event=gateway.register.gas_check_skipped )"
            R"(error="chain read failed: x")");
  // With no fields there is no trailing space after the message.
  EXPECT_EQ(format_event("only a message", {}), "only a message");
  // One event stays on one line.
  EXPECT_EQ(format_event("two\nlines", {}), "two\\nlines");
}

TEST(LogFilter, Validity) {
  // Accepted forms: level names in either case, target=level pairs, spaces around a part, and an
  // empty part after a trailing comma.
  for (const char* ok : {"info", "WARN", "info,vorn_standalone_api::gateway=warn", " debug , x=off ", "err,", "trace"}) {
    EXPECT_TRUE(is_valid_filter(ok)) << ok;
  }
  // A filter needs at least one real part, so "" and "," fail. One bad part spoils the whole
  // filter, even next to a good "info".
  for (const char* bad : {"", ",", "loud", "info,x=loud", "x=", "info,vorn=\xff"}) {
    EXPECT_FALSE(is_valid_filter(bad)) << bad;
  }
  EXPECT_FALSE(is_valid_filter(std::string(600, 'a')));
}

// Gives each test a logger that writes into out_, which the sink holds by reference.
class LogCapture : public testing::Test {
 protected:
  void install(std::optional<std::string> filter) {
    // Clearing first lets one test install several filters in turn without seeing the earlier
    // output.
    out_.str("");
    Options options;
    options.filter = std::move(filter);
    // The true asks the sink to flush after every message.
    options.sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true);
    init(options);
  }
  // Replaces the logger while out_ still exists; otherwise a later log call could write through
  // the sink to a destroyed stream.
  void TearDown() override { init(Options{std::nullopt, std::string("1"), nullptr}); }
  std::ostringstream out_;
};

TEST_F(LogCapture, LineCarriesTimeLevelTargetMessageAndFields) {
  install("info");
  info(kStartup, "continuing with CLI defaults",
       {{"event", "standalone.settings.load_failed"}, {"path", "/x/s.json"}, {"error", "read settings failed: e"}});
  warn(kGateway, "w", {{"event", "gateway.submit.denied"}, {"ok", false}});
  // regex_match has to cover the whole output, so this also proves that there are exactly two
  // lines. Levels are padded on the left, hence two spaces before the four-letter INFO and WARN.
  const std::regex line1(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vorn_standalone_api: continuing with CLI defaults )"
      R"(event=standalone.settings.load_failed path=/x/s.json error="read settings failed: e"\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN vorn_standalone_api::gateway: w event=gateway.submit.denied ok=false\n$)");
  EXPECT_TRUE(std::regex_match(out_.str(), line1)) << out_.str();
}

TEST_F(LogCapture, FilterAppliesPerTarget) {
  // The gateway target gets its own level, while kStartup, whose target is the shorter
  // vorn_standalone_api, stays at the global info.
  install("info,vorn_standalone_api::gateway=warn");
  info(kGateway, "hidden");
  warn(kGateway, "shown-warn");
  info(kStartup, "shown-info");
  const std::string text = out_.str();
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_NE(text.find("shown-warn"), std::string::npos) << text;
  EXPECT_NE(text.find("shown-info"), std::string::npos) << text;
}

TEST_F(LogCapture, GlobalLevelFromFilter) {
  install("warn");
  info(kSubmit, "hidden");
  warn(kSubmit, "shown");
  EXPECT_EQ(out_.str().find("hidden"), std::string::npos);
  EXPECT_NE(out_.str().find("shown"), std::string::npos);
}

TEST_F(LogCapture, InvalidOrMissingFilterMeansInfo) {
  // In "warn,x=loud" the first part is valid by itself. If it were kept, info-shown would be
  // hidden, so the test proves that a bad filter is dropped as a whole.
  for (std::optional<std::string> filter : {std::optional<std::string>("warn,x=loud"), std::optional<std::string>()}) {
    install(filter);
    info(kMacros, "info-shown");
    event(spdlog::level::debug, kMacros, "debug-hidden");
    EXPECT_NE(out_.str().find("info-shown"), std::string::npos) << filter.value_or("<unset>");
    EXPECT_EQ(out_.str().find("debug-hidden"), std::string::npos) << filter.value_or("<unset>");
  }
}

// Runs `body` with standard output sent to a file and returns what it wrote.
template <typename F>
std::string capture_stdout(F body) {
  // Text already buffered must reach the real output before descriptor 1 is switched, or it would
  // land in the file.
  std::fflush(stdout);
  char path[] = "/tmp/vorn-log-stdout-XXXXXX";
  // mkstemp writes the chosen name into path, which is why path is a writable array.
  const int fd = ::mkstemp(path);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  body();
  // Flushing has to come before the old descriptor is restored, or buffered output of body would
  // miss the file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  return text;
}

TEST(LogColour, OffOnlyWhenNoColorIsNonEmpty) {
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  // An empty value counts the same as an unset one.
  for (const Case& c : {Case{std::nullopt, true}, Case{std::string(""), true}, Case{std::string("1"), false}}) {
    const std::string text = capture_stdout([&] {
      init(Options{std::string("info"), c.no_color, nullptr});
      info(kStartup, "colour-check", {{"event", "test"}});
    });
    EXPECT_NE(text.find("colour-check"), std::string::npos) << text;
    // ESC followed by [ starts a terminal colour sequence, so its presence shows whether colour
    // was on.
    EXPECT_EQ(text.find("\033[") != std::string::npos, c.coloured) << c.no_color.value_or("<unset>") << ": " << text;
  }
  init(Options{std::nullopt, std::string("1"), nullptr});
}

}  // namespace
}  // namespace vorn::log
