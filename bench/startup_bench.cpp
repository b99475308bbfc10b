// Time from exec to the `standalone.listen` line, and the child's peak
// resident memory: the in-memory backend with a memory folder of 2048 turn
// records of 10 KB each (one namespace file, about 20 MB), against an empty
// folder. The binary is the
// vorn-standalone-api next to this program, or $VORN_BINARY.
//
//   cmake --build <build> --target bench_startup_bench vorn-standalone-api
//   <build>/bench_startup_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memory/memory_files.hpp"
#include "memory/turn_record.hpp"
#include "model/defaults.hpp"
#include "model/snapshot.hpp"
#include "platform/json/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

constexpr std::size_t kRecords = 2048;
constexpr std::size_t kRecordBytes = 10 * 1024;

fs::path binary() {
  if (const char* b = std::getenv("VORN_BINARY")) return b;
  return fs::read_symlink("/proc/self/exe").parent_path() / "vorn-standalone-api";
}

// A turn record as the gateway writes one: both snapshots in full and a
// detail that brings the line to kRecordBytes.
std::string record_line(std::size_t i) {
  const json::Value snapshot = model::agent_snapshot_to_value(model::default_agent_snapshot("1"));
  json::Value detail = json::object();
  detail.set("action", "move");
  detail.set("turn", static_cast<std::int64_t>(i));
  json::Array steps;
  memory::TurnRecord r;
  r.ts = 1700000000.0 + static_cast<double>(i);
  r.op = "submit";
  r.snapshot_before = snapshot;
  r.snapshot_after = snapshot;
  r.mode_epoch = 0;
  std::string line;
  for (std::int64_t n = 0;; ++n) {
    r.detail = detail;
    r.detail.set("steps", json::Value(steps));
    line.clear();
    memory::write_turn_record(r, line);
    if (line.size() >= kRecordBytes) break;
    json::Value step = json::object();
    step.set("x", n % 256);
    step.set("y", (n * 7) % 256);
    step.set("terrain", n % 3 == 0 ? "swamp" : "plain");
    step.set("cost", json::Value::from_f64(2.5 + static_cast<double>(n % 4)));
    steps.push_back(std::move(step));
  }
  return line;
}

struct Folder {
  fs::path root;
  Folder(bool with_records) {
    std::string pattern = (fs::temp_directory_path() / "vorn-startup-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    fs::create_directories(root / "home");
    const fs::path dir = root / "work" / ".vorn" / "standalone-memory" / "game";
    fs::create_directories(dir);
    if (!with_records) return;
    std::ofstream out(dir / memory::memory_file_name("memory:memory-dev"), std::ios::binary);
    for (std::size_t i = 0; i < kRecords; ++i) out << record_line(i) << '\n';
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Start {
  double seconds;      // from just before posix_spawn to the listen line
  double cpu_seconds;  // the child's user + system time over its whole life
  double max_rss_mb;   // the child's peak resident memory
};

// One start; the gateway is then interrupted and reaped outside the timing.
// The CPU time is less sensitive to a loaded machine than the wall time.
Start one_start(const Folder& folder, const std::string& window) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string work = (folder.root / "work").string();
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());

  std::string exe = binary().string();
  std::vector<std::string> args = {exe, "--chain-backend", "memory", "--bind", "127.0.0.1:0", "--memory-window", window};
  std::vector<std::string> env = {"HOME=" + (folder.root / "home").string(), "NO_COLOR=1"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string text;
  char buf[4096];
  bool seen = false;
  while (!seen) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    seen = text.find("event=standalone.listen ") != std::string::npos;
  }
  const auto t1 = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ::close(out[0]);
  if (!seen || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "start-up failed: %s\n", text.c_str());
    std::abort();
  }
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {std::chrono::duration<double>(t1 - t0).count(), secs(usage.ru_utime) + secs(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// Made once per process: writing 20 MB per repetition would dominate the run.
const Folder& folder(bool with_records) {
  static const Folder full(true);
  static const Folder empty(false);
  return with_records ? full : empty;
}

void run(benchmark::State& state, bool with_records, const char* window) {
  const Folder& f = folder(with_records);
  double cpu = 0;
  double rss = 0;
  for (auto _ : state) {
    const Start start = one_start(f, window);
    state.SetIterationTime(start.seconds);
    cpu += start.cpu_seconds;
    rss = std::max(rss, start.max_rss_mb);
  }
  state.counters["child_cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
  state.counters["child_max_rss_mb"] = rss;
  if (with_records) state.counters["record_bytes"] = static_cast<double>(record_line(0).size());
}

void BM_StartupToListen_2048Records_Window2048(benchmark::State& state) { run(state, true, "2048"); }
void BM_StartupToListen_2048Records_Window8(benchmark::State& state) { run(state, true, "8"); }
void BM_StartupToListen_EmptyFolder(benchmark::State& state) { run(state, false, "8"); }

// One start per repetition, so the median of 30 starts is reported.
#define STARTUP_BENCH(f) \
  BENCHMARK(f)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true)
STARTUP_BENCH(BM_StartupToListen_2048Records_Window2048);
STARTUP_BENCH(BM_StartupToListen_2048Records_Window8);
STARTUP_BENCH(BM_StartupToListen_EmptyFolder);

}  // namespace
