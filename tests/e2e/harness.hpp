#pragma once
// Runs the real binary for end-to-end tests: a fresh HOME and working
// directory under one temporary folder, a chosen environment, captured
// standard output and error, signals, bounded waits (a child that outlives
// its wait is killed, so no test hangs), and a small HTTP/1.1 client.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// How long a wait for a line, an answer or an exit may take before the test
// gives up. A failure limit, not an expectation: a passing test returns as
// soon as the awaited thing happens, and a sanitizer build starting beside
// other builds on a 2-core machine has taken longer than 30 s to listen.
inline constexpr Millis kWait = 120s;

// A folder under the system temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes `text` to `path`, creating its parent folders.
void write_file(const fs::path& path, std::string_view text);
std::string read_file(const fs::path& path);

// Every regular file and folder under `root`, relative, sorted.
std::vector<std::string> list_tree(const fs::path& root);

// A TCP port on `host` that refuses every connection for as long as this
// lives: bound but not listening, so no other socket can take it meanwhile.
class RefusingPort {
 public:
  explicit RefusingPort(const std::string& host = "127.0.0.1");
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The port of a listen line's target ("... target=127.0.0.1:8790 ..."); 0
// when it names none.
std::uint16_t port_in_listen_line(std::string_view line);

struct ExitResult {
  bool exited = false;  // false: ended by a signal (or killed after a timeout)
  int code = -1;        // exit status when exited, else the signal number
  bool timed_out = false;
};

std::string describe(const ExitResult& r);

class Process;

// What to start. The child's environment is exactly: PATH and the
// sanitizers' option variables of the test process, HOME (the sandbox's
// home unless `home` says otherwise), NO_COLOR=1, then `env` in order (a
// later entry replaces an earlier one; nullopt removes the variable).
using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Launch {
  std::vector<std::string> args = {};  // after the program name
  EnvList env = {};
  std::optional<fs::path> cwd = {};  // the sandbox's work folder when absent
};

// One temporary folder holding `home/` and `work/` for one test.
class Sandbox {
 public:
  Sandbox();
  const fs::path& root() const { return dir_.path(); }
  const fs::path& home() const { return home_; }
  const fs::path& work() const { return work_; }
  // The default settings file under home.
  fs::path settings_file() const;
  // The memory folder under work.
  fs::path memory_dir() const;

  std::unique_ptr<Process> start(Launch launch) const;
  // Starts, waits for the exit and gives the finished process.
  std::unique_ptr<Process> run(Launch launch, Millis timeout = kWait) const;

 private:
  TempDir dir_;
  fs::path home_;
  fs::path work_;
};

// A started child. Its output is read by a thread of its own, so the child
// never blocks on a full pipe.
class Process {
 public:
  static std::unique_ptr<Process> spawn(const fs::path& binary, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, const fs::path& cwd);
  ~Process();  // kills a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The first complete standard-output line holding `needle`, waiting up to
  // `timeout`; none when the time ran out or the output ended first.
  std::optional<std::string> wait_for_line(std::string_view needle, Millis timeout = kWait);
  // The same for the `standalone.listen` event.
  std::optional<std::string> wait_for_listen(Millis timeout = kWait);
  // The port the gateway listens on, from its listen line; 0 when the line
  // never came. A gateway started with `--bind <host>:0` is free of races
  // for its port.
  std::uint16_t wait_for_listen_port(Millis timeout = kWait);

  void signal(int sig);
  // Waits for the child to end and for its output to close; on timeout the
  // child is killed and the result says so.
  ExitResult wait_exit(Millis timeout = kWait);
  // Whether the child is still running after `period` (it is not reaped).
  bool still_running_after(Millis period);

  std::string out() const;
  std::string err() const;
  std::vector<std::string> out_lines() const;
  // Standard-output lines holding `needle`.
  std::vector<std::string> lines_with(std::string_view needle) const;

 private:
  Process() = default;
  void read_loop();
  bool reap(bool block);
  // Waits until every byte the child has written so far has been taken in:
  // a line logged before an answer is then seen by a look after it.
  void catch_up(std::unique_lock<std::mutex>& lock) const;

  pid_t pid_ = -1;
  std::optional<ExitResult> result_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool eof_ = false;
  int fds_[2] = {-1, -1};  // read ends of the child's output and error pipes
  bool reading_ = false;   // a read of the reader thread is under way
};

// The path of the binary under test.
fs::path binary_path();

// A log line without its leading time ("2025-01-02T03:04:05.123456Z "), or
// the whole line behind "BAD TIME: " when it does not start that way.
std::string strip_time(const std::string& line);
// Every standard-output line of `p`, each through strip_time.
std::vector<std::string> log_lines(const Process& p);

// The log line of the `standalone.listen` event, without its time.
std::string listen_line(std::string_view target, std::string_view chain_backend = "Memory");

// A gateway started, seen listening, interrupted and ended: the normal life
// of one start-up. `listen` is none when the listen line never came (the
// process is then left to end on its own).
struct Served {
  std::unique_ptr<Process> process;
  std::optional<std::string> listen;  // without its time
  ExitResult exit;
};
Served serve_once(const Sandbox& sandbox, Launch launch);

// A tiny HTTP/1.1 client over one TCP connection, keep-alive capable.
struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // first match, any case
};

// Whether a TCP connection to `host`:`port` is accepted now.
bool can_connect(const std::string& host, std::uint16_t port);

class HttpClient {
 public:
  // Connects or fails the test's expectation; `ok()` tells.
  HttpClient(const std::string& host, std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends raw bytes as they are.
  bool send(std::string_view bytes);
  // Reads one response (head and Content-Length body).
  std::optional<HttpResponse> read_response(Millis timeout = kWait);
  // Sends a GET with keep-alive and reads its answer.
  std::optional<HttpResponse> get(std::string_view target, Millis timeout = kWait);
  // Whether the server closed the connection (end of stream) within `timeout`
  // with no further bytes.
  bool closed_by_peer(Millis timeout = kWait);
  // Whether the server has read everything sent on this connection so far.
  bool server_read_all() const;

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string host_;
  std::string buffer_;
  bool eof_ = false;
  int fds_[2] = {-1, -1};  // read ends of the child's output and error pipes
  bool reading_ = false;   // a read of the reader thread is under way
};

}  // namespace vorn::e2e
