// Start-up as a user runs it: .env, the settings file, precedence of the
// configuration sources, the bind policy, the listen line and the memory
// folder, all observed through the log lines, standard error and files.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "harness.hpp"
#include "platform/log.hpp"

namespace vorn::e2e {
namespace {

std::string settings_warning(const fs::path& path, std::string_view error) {
  return " WARN vorn_standalone_api: continuing with CLI defaults event=standalone.settings.load_failed path=" +
         log::FieldValue(path.string()).render() + " error=" + log::FieldValue(error).render();
}

std::string non_local_warning(std::string_view target) {
  return " WARN vorn_standalone_api: non-local bind enabled; gateway may be reachable from the network "
         "event=standalone.bind.non_local target=" +
         std::string(target);
}

std::string memory_line_warning(const fs::path& file, std::size_t line) {
  return " WARN vorn_standalone_api: memory file line is not a turn record; skipped "
         "event=standalone.memory.line_skipped file=" +
         log::FieldValue(file.string()).render() + " line=" + std::to_string(line);
}

constexpr std::string_view kNonLoopback =
    " requires VORN_ALLOW_NON_LOCAL_BIND=true (or --allow-non-local-bind true)\n";

// The memory file of the in-memory backend's default namespace,
// "memory:memory-dev", as lower-case hex of its bytes.
constexpr std::string_view kDevNamespaceFile = "6d656d6f72793a6d656d6f72792d646576.jsonl";

bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Expects a start that ends with status 1 before listening. `error` is the
// whole standard error when it ends in a line feed, else its beginning.
void expect_fatal(const Sandbox& sandbox, Launch launch, const std::string& error) {
  auto p = sandbox.run(std::move(launch));
  ASSERT_TRUE(p);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 1) << describe(r) << "\n" << p->out();
  if (error.ends_with('\n')) {
    EXPECT_EQ(p->err(), error);
  } else {
    EXPECT_TRUE(p->err().starts_with(error)) << p->err();
  }
  EXPECT_TRUE(p->lines_with("standalone.listen").empty()) << p->out();
  // The error is printed, not logged.
  EXPECT_TRUE(p->lines_with(" ERROR ").empty()) << p->out();
}

// The port of a listen line's target; none without one.
std::optional<std::string> listen_port(const std::string& line) {
  static const std::regex target(R"re(target=\S*:(\d+)( |$))re");
  std::smatch m;
  if (!std::regex_search(line, m, target)) return std::nullopt;
  return m[1].str();
}

// Expects a start that listens and stops with status 0 on Ctrl-C, logging
// exactly `log` (lines without their time) and then the shutdown line, and
// nothing on standard error. "{port}" in `log` stands for the port the system
// picked, which is never 0.
void expect_serves(const Sandbox& sandbox, Launch launch, std::vector<std::string> log) {
  log.push_back(
      " INFO vorn_standalone_api: shutting down: no new connections, chain requests cancelled; a second signal "
      "exits at once event=standalone.shutdown signal=SIGINT limit_ms=2000");
  Served s = serve_once(sandbox, std::move(launch));
  ASSERT_TRUE(s.process);
  EXPECT_TRUE(s.listen) << "no listen line; stdout:\n" << s.process->out() << "stderr:\n" << s.process->err();
  EXPECT_TRUE(s.exit.exited && s.exit.code == 0) << describe(s.exit);
  const std::string port = s.listen ? listen_port(*s.listen).value_or("") : "";
  for (auto& line : log) {
    if (const auto at = line.find("{port}"); at != std::string::npos) {
      EXPECT_NE(port, "0") << *s.listen;
      line.replace(at, 6, port);
    }
  }
  EXPECT_EQ(log_lines(*s.process), log);
  EXPECT_EQ(s.process->err(), "");
}

// ---------------------------------------------------------------- .env

TEST(E2eDotenv, FoundInAParentFolderAndApplied) {
  Sandbox sandbox;
  // An address of its own, so the listen line shows the file's bind applied.
  write_file(sandbox.root() / ".env", "# gateway\nexport VORN_CHAIN_BACKEND=memory\nVORN_BIND=\"127.0.0.5:0\"\n");
  const fs::path cwd = sandbox.work() / "deeper";
  fs::create_directories(cwd);
  expect_serves(sandbox, {.cwd = cwd}, {listen_line("127.0.0.5:{port}")});
}

TEST(E2eDotenv, TheEnvironmentWins) {
  Sandbox sandbox;
  write_file(sandbox.work() / ".env", "VORN_CHAIN_BACKEND=memory\nVORN_BIND=127.0.0.1:1\n");
  expect_serves(sandbox, {.env = {{"VORN_BIND", "127.0.0.5:0"}}}, {listen_line("127.0.0.5:{port}")});
}

// Lines before the rejected one are applied, the rest is not (a log filter
// of "warn" after it would hide the listen line), and nothing is reported.
TEST(E2eDotenv, AMalformedLineEndsTheLoadingSilently) {
  Sandbox sandbox;
  write_file(sandbox.work() / ".env",
             "VORN_CHAIN_BACKEND=memory\nVORN_BIND='127.0.0.5:0'\nthis line assigns nothing\nSPDLOG_LEVEL=warn\n");
  expect_serves(sandbox, {}, {listen_line("127.0.0.5:{port}")});
}

// ---------------------------------------------------------------- settings file

TEST(E2eSettings, AMissingFileIsSilentAndNothingIsWrittenButTheMemoryFolder) {
  Sandbox sandbox;
  expect_serves(sandbox, {.args = {"--chain-backend", "memory", "--bind", "127.0.0.1:0"}},
                {listen_line("127.0.0.1:{port}")});
  EXPECT_EQ(list_tree(sandbox.home()), std::vector<std::string>{});
  EXPECT_EQ(list_tree(sandbox.work()),
            (std::vector<std::string>{".vorn/", ".vorn/standalone-memory/", ".vorn/standalone-memory/game/"}));
  for (const char* folder : {".vorn", ".vorn/standalone-memory", ".vorn/standalone-memory/game"}) {
    EXPECT_EQ(fs::status(sandbox.work() / folder).permissions(), fs::perms::owner_all) << folder;
  }
}

// A crash in the middle of an atomic write leaves its temporary file, which
// may hold secrets; start-up removes those of processes that are gone and
// leaves those of a live one alone.
TEST(E2eSettings, LeftoverTemporaryFilesOfDeadProcessesAreRemoved) {
  Sandbox sandbox;
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const fs::path folder = sandbox.settings_file().parent_path();
  fs::create_directories(folder);
  auto temp = [](std::string_view target, pid_t pid, int n) {
    return "." + std::string(target) + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
  };
  const std::string alive = temp("vorn-standalone-api-settings.json", ::getpid(), 0);
  for (const std::string& name : {temp("vorn-standalone-api-settings.json", dead, 0),
                                  temp("vorn-standalone-api-settings.json", dead, 17), temp("generated-eth-keys.json", dead, 1),
                                  temp("model-client-personality.json", dead, 2), alive}) {
    write_file(folder / name, R"({"signer_uri":"//secret"})");
  }
  write_file(folder / ".notes.tmp-1-1", "not ours");
  expect_serves(sandbox, {.args = {"--chain-backend", "memory", "--bind", "127.0.0.1:0"}},
                {listen_line("127.0.0.1:{port}")});
  EXPECT_EQ(list_tree(folder), (std::vector<std::string>{".notes.tmp-1-1", alive}));
}

struct BadSettingsCase {
  const char* name;
  std::optional<std::string> text;  // none: a folder in the file's place
  const char* error;
};

void PrintTo(const BadSettingsCase& c, std::ostream* os) { *os << c.name; }

class BadSettingsTest : public ::testing::TestWithParam<BadSettingsCase> {};

// The warning names the file and the reader's error, and start-up goes on
// with no field of the file: each file that reads at all asks for the rpc
// backend, which would end start-up with a chain error.
TEST_P(BadSettingsTest, WarnsAndStartsWithoutTheFile) {
  Sandbox sandbox;
  const fs::path file = sandbox.settings_file();
  if (GetParam().text) {
    write_file(file, *GetParam().text);
  } else {
    fs::create_directories(file);
  }
  expect_serves(sandbox, {.args = {"--chain-backend", "memory", "--bind", "127.0.0.1:0"}},
                {settings_warning(file, GetParam().error), listen_line("127.0.0.1:{port}")});
}

std::string thirty_two_values() {
  std::string text = "[null,null,null,null,null,null,null,null,null,\"rpc\"";
  for (int i = 0; i < 22; ++i) text += ",null";
  return text + "]";
}

INSTANTIATE_TEST_SUITE_P(
    E2e, BadSettingsTest,
    ::testing::Values(
        BadSettingsCase{"Folder", std::nullopt, "read settings failed: Is a directory"},
        BadSettingsCase{"Empty", "", "parse settings json failed: EOF while parsing a value at line 1 column 0"},
        BadSettingsCase{"ByteOrderMark", "\xEF\xBB\xBF{\"chain_backend\": \"rpc\"}",
                        "parse settings json failed: expected value at line 1 column 1"},
        BadSettingsCase{"WrongType", "{\"chain_backend\": \"rpc\", \"tick_interval_ms\": \"1200\"}",
                        "parse settings json failed: invalid type: string \"1200\", expected u64 at line 1 "
                        "column 51"},
        BadSettingsCase{"DuplicateField", "{\"chain_backend\": \"rpc\",\n  \"bind\": null,\n  \"bind\": \"127.0.0.1:1\"}",
                        "parse settings json failed: duplicate field `bind` at line 3 column 8"},
        BadSettingsCase{"ThirtyTwoElements", thirty_two_values(),
                        "parse settings json failed: invalid length 32, expected struct SavedSettings with 33 "
                        "elements at line 1 column 162"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SettingsPathCase {
  const char* name;
  const char* file;  // where the settings are written, under the sandbox
  EnvList env;
  std::vector<std::string> args;
};

void PrintTo(const SettingsPathCase& c, std::ostream* os) { *os << c.name; }

class SettingsPathTest : public ::testing::TestWithParam<SettingsPathCase> {};

// The file is found where each way of naming it says; its bind and backend
// then apply.
TEST_P(SettingsPathTest, TheFileThereIsRead) {
  Sandbox sandbox;
  write_file(sandbox.root() / GetParam().file, R"({"bind": "127.0.0.5:0", "chain_backend": "memory"})");
  expect_serves(sandbox, {.args = GetParam().args, .env = GetParam().env}, {listen_line("127.0.0.5:{port}")});
}

INSTANTIATE_TEST_SUITE_P(
    E2e, SettingsPathTest,
    ::testing::Values(
        SettingsPathCase{"DefaultUnderHome", "home/.config/vorn/vorn-standalone-api-settings.json", {}, {}},
        // Without HOME the default path is relative to the working directory.
        SettingsPathCase{"WithoutHomeUnderTheWorkingDirectory",
                         "work/.config/vorn/vorn-standalone-api-settings.json",
                         {{"HOME", std::nullopt}},
                         {}},
        SettingsPathCase{"Option", "elsewhere/s.json", {}, {"--settings-path", "../elsewhere/s.json"}},
        SettingsPathCase{"Variable", "elsewhere/s.json", {{"VORN_STANDALONE_SETTINGS_PATH", "../elsewhere/s.json"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- precedence and bind policy

// One start-up. Each source binds its own loopback address on port 0 (saved
// 127.0.0.2, argument 127.0.0.3, variable 127.0.0.4), so the listen line tells
// which one won; "{port}" stands for the port the system picked.
struct StartCase {
  const char* name;
  std::optional<std::string> saved;  // the settings file at the default path
  std::vector<std::string> args;
  EnvList env;
  std::vector<std::string> log;  // it serves and logs exactly these lines
  std::string error;             // or it ends with status 1 (see expect_fatal)
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartTest, ResolvesAsTheSourcesRank) {
  Sandbox sandbox;
  const std::string settings_field = log::FieldValue(sandbox.settings_file().string()).render();
  auto fill = [&](std::string text) {
    for (std::size_t at; (at = text.find("{settings}")) != std::string::npos;) text.replace(at, 10, settings_field);
    return text;
  };
  const StartCase& c = GetParam();
  if (c.saved) write_file(sandbox.settings_file(), fill(*c.saved));
  Launch launch;
  for (const auto& a : c.args) launch.args.push_back(fill(a));
  for (const auto& [name, value] : c.env) launch.env.emplace_back(name, value ? std::optional(fill(*value)) : std::nullopt);
  if (c.log.empty()) {
    expect_fatal(sandbox, std::move(launch), fill(c.error));
  } else {
    std::vector<std::string> log;
    for (const auto& line : c.log) log.push_back(fill(line));
    expect_serves(sandbox, std::move(launch), log);
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2ePrecedence, StartTest,
    ::testing::Values(
        StartCase{"ArgumentBeatsSavedBind",
                  R"({"bind": "127.0.0.2:0"})",
                  {"--chain-backend", "memory", "--bind", "127.0.0.3:0"},
                  {},
                  {listen_line("127.0.0.3:{port}")},
                  {}},
        StartCase{"JoinedArgumentBeatsSavedBind",
                  R"({"bind": "127.0.0.2:0"})",
                  {"--chain-backend", "memory", "--bind=127.0.0.3:0"},
                  {},
                  {listen_line("127.0.0.3:{port}")},
                  {}},
        StartCase{"SavedBindBeatsTheDefault",
                  R"({"bind": "127.0.0.2:0"})",
                  {"--chain-backend", "memory"},
                  {},
                  {listen_line("127.0.0.2:{port}")},
                  {}},
        StartCase{"VariableBeatsSavedBind",
                  R"({"bind": "127.0.0.2:0"})",
                  {"--chain-backend", "memory"},
                  {{"VORN_BIND", "127.0.0.4:0"}},
                  {listen_line("127.0.0.4:{port}")},
                  {}},
        StartCase{"EmptyVariableStillBeatsSavedBind",
                  R"({"bind": "127.0.0.2:0"})",
                  {"--chain-backend", "memory"},
                  {{"VORN_BIND", ""}},
                  {},
                  "Error: invalid socket address syntax\n"},
        StartCase{"SavedRefusalBeatsTheAllowArgument",
                  R"({"allow_non_local_bind": false})",
                  {"--chain-backend", "memory", "--bind", "0.0.0.0:8790", "--allow-non-local-bind", "true"},
                  {},
                  {},
                  "Error: non-loopback bind 0.0.0.0:8790" + std::string(kNonLoopback)},
        StartCase{"AllowVariableBeatsTheSavedRefusal",
                  R"({"allow_non_local_bind": false})",
                  {"--chain-backend", "memory", "--bind", "0.0.0.0:0"},
                  {{"VORN_ALLOW_NON_LOCAL_BIND", "true"}},
                  {non_local_warning("0.0.0.0:0"), listen_line("0.0.0.0:{port}")},
                  {}},
        StartCase{"SavedBackendInAnyCaseBeatsTheArgument",
                  R"({"chain_backend": "  MeMoRy "})",
                  {"--chain-backend", "rpc", "--bind", "127.0.0.1:0"},
                  {},
                  {" WARN vorn_standalone_api: saved setting outweighs the command-line option "
                   "event=standalone.settings.cli_outweighed setting=chain_backend saved=memory "
                   "settings_file={settings} ignored=rpc option=--chain-backend env_wins=VORN_CHAIN_BACKEND",
                   listen_line("127.0.0.1:{port}")},
                  {}},
        StartCase{"UnknownSavedBackendFallsBackToTheArgument",
                  R"({"chain_backend": "carrier-pigeon"})",
                  {"--chain-backend", "memory", "--bind", "127.0.0.1:0"},
                  {},
                  {listen_line("127.0.0.1:{port}")},
                  {}},
        StartCase{"BackendVariableBeatsTheSavedBackend",
                  R"({"chain_backend": "memory"})",
                  {"--bind", "127.0.0.1:0"},
                  {{"VORN_CHAIN_BACKEND", "rpc"}},
                  {},
                  "Error: chain read failed: "},
        StartCase{"TheDefaultBackendIsAChain", std::nullopt, {"--bind", "127.0.0.1:0"}, {}, {}, "Error: chain read failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    E2eBindPolicy, StartTest,
    ::testing::Values(
        // Loopback passes silently, also when non-local binding is allowed.
        StartCase{"AnywhereIn127",
                  std::nullopt,
                  {"--chain-backend", "memory", "--bind", "127.5.6.7:0", "--allow-non-local-bind", "true"},
                  {},
                  {listen_line("127.5.6.7:{port}")},
                  {}},
        StartCase{"UnspecifiedRefused",
                  std::nullopt,
                  {"--chain-backend", "memory", "--bind", "0.0.0.0:8790"},
                  {},
                  {},
                  "Error: non-loopback bind 0.0.0.0:8790" + std::string(kNonLoopback)},
        StartCase{"UnspecifiedAllowed",
                  std::nullopt,
                  {"--chain-backend", "memory", "--bind", "0.0.0.0:0", "--allow-non-local-bind=true"},
                  {},
                  {non_local_warning("0.0.0.0:0"), listen_line("0.0.0.0:{port}")},
                  {}},
        StartCase{"MappedLoopbackRefused",
                  std::nullopt,
                  {"--chain-backend", "memory", "--bind", "[::ffff:127.0.0.1]:8790"},
                  {},
                  {},
                  "Error: non-loopback bind [::ffff:127.0.0.1]:8790" + std::string(kNonLoopback)},
        StartCase{"HostName",
                  std::nullopt,
                  {"--chain-backend", "memory", "--bind", "localhost:8790"},
                  {},
                  {},
                  "Error: invalid socket address syntax\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(E2eBindPolicy, Ipv6LoopbackListens) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Sandbox sandbox;
  expect_serves(sandbox, {.args = {"--chain-backend", "memory", "--bind", "[::1]:0"}}, {listen_line("[::1]:{port}")});
}

// The listen line's target is the configured address, and the listener is
// really there: it answers HTTP.
TEST(E2eListen, TheListenLineNamesTheAddressThatAnswers) {
  Sandbox sandbox;
  auto p = sandbox.start({.args = {"--chain-backend=memory", "--bind=127.5.6.7:0"}});
  ASSERT_TRUE(p);
  auto line = p->wait_for_listen();
  ASSERT_TRUE(line) << p->err();
  const std::uint16_t port = port_in_listen_line(*line);
  ASSERT_NE(port, 0) << *line;
  EXPECT_EQ(strip_time(*line), listen_line("127.5.6.7:" + std::to_string(port)));
  {
    HttpClient client("127.5.6.7", port);
    ASSERT_TRUE(client.ok());
    auto res = client.get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  p->signal(SIGINT);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 0) << describe(r);
}

// With port 0 the listen line names the port the system picked, and that
// port answers.
TEST(E2eListen, PortZeroShowsTheBoundPort) {
  Sandbox sandbox;
  auto p = sandbox.start({.args = {"--chain-backend=memory", "--bind=127.0.0.1:0"}});
  ASSERT_TRUE(p);
  auto line = p->wait_for_listen();
  ASSERT_TRUE(line) << p->err();
  const std::string port = listen_port(*line).value_or("0");
  ASSERT_NE(port, "0") << *line;
  {
    HttpClient client("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)));
    ASSERT_TRUE(client.ok());
    auto res = client.get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  p->signal(SIGINT);
  EXPECT_TRUE(p->wait_exit().exited);
}

// ---------------------------------------------------------------- memory folder

// The memory folder is under the working directory; the default namespace's
// file (hex of "memory:memory-dev") is loaded, its line that is no turn
// record skipped with one warning; "+a.jsonl" is no memory file name, so its
// bytes that are not UTF-8 go unread. Start-up leaves the files as they were.
TEST(E2eMemory, NamespaceFileLoadedAndAnInvalidLineSkippedWithAWarning) {
  Sandbox sandbox;
  const fs::path dir = sandbox.memory_dir();
  const std::string records = std::string(R"({"ts":1700000000.5,"op":"submit","detail":{"i":1}})") + "\n" +
                              "[\"\xE4\xBD\xA0\", not a turn]\n" + R"({"ts":1700000001.5,"op":"submit","detail":{"i":2}})" + "\n";
  write_file(dir / kDevNamespaceFile, records);
  write_file(dir / "+a.jsonl", "\xFF\n");
  expect_serves(sandbox, {.args = {"--chain-backend", "memory", "--bind", "127.0.0.1:0"}},
                {memory_line_warning(dir / kDevNamespaceFile, 2), listen_line("127.0.0.1:{port}")});
  EXPECT_EQ(read_file(dir / kDevNamespaceFile), records);
  EXPECT_EQ(list_tree(dir), (std::vector<std::string>{"+a.jsonl", std::string(kDevNamespaceFile)}));
}

struct MemoryFatalCase {
  const char* name;
  const char* folder;  // made a folder under the memory dir, or
  const char* file;    // a file under the working directory, or
  const char* memory;  // the default namespace's memory file, with this content
  const char* error;
};

void PrintTo(const MemoryFatalCase& c, std::ostream* os) { *os << c.name; }

class MemoryFatalTest : public ::testing::TestWithParam<MemoryFatalCase> {};

TEST_P(MemoryFatalTest, EndsStartUp) {
  Sandbox sandbox;
  if (*GetParam().folder) fs::create_directories(sandbox.memory_dir() / GetParam().folder);
  if (*GetParam().file) write_file(sandbox.work() / GetParam().file, "");
  if (*GetParam().memory) write_file(sandbox.memory_dir() / kDevNamespaceFile, GetParam().memory);
  std::string error = GetParam().error;
  if (const auto at = error.find("{memory}"); at != std::string::npos) {
    error.replace(at, 8, (sandbox.memory_dir() / kDevNamespaceFile).string());
  }
  expect_fatal(sandbox, {.args = {"--chain-backend", "memory", "--bind", "127.0.0.1:0"}}, error);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, MemoryFatalTest,
    ::testing::Values(MemoryFatalCase{"FileInPlaceOfTheFolder", "", ".vorn/standalone-memory/game", "",
                                      "Error: memory dir create: "},
                      MemoryFatalCase{"FolderInPlaceOfAMemoryFile", kDevNamespaceFile.data(), "", "",
                                      "Error: memory store init: "},
                      // Its turns cannot be trusted, so it is not read in part.
                      MemoryFatalCase{"AMemoryFileThatIsNotUtf8", "", "",
                                      "{\"ts\":1700000000.5,\"op\":\"submit\",\"detail\":{}}\n\xFF\xFE not text\n",
                                      "Error: memory store init: read {memory}: stream did not contain valid UTF-8\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::e2e
