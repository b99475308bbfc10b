/*
 * Runs the tested binary as a child process and talks to it over TCP. A sandbox builds a private
 * folder tree and an explicit environment, and the spawned child's two output pipes are drained by
 * a reader thread into strings. That thread and the test thread share those strings, the pipe
 * descriptors and two flags under one mutex, with a condition variable announcing each change. The
 * child's exit status is collected once and cached, so killing, waiting and destruction can follow
 * one another in different orders. The HTTP client keeps surplus received bytes in a buffer, which
 * lets several responses be read in turn from one connection.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/tcp_queues.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace vorn::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The four-iterator std::equal also compares lengths, so a prefix does not match. The casts matter
// because std::tolower is undefined for negative char values.
bool iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Clamped at zero because poll takes a negative timeout as "wait forever", which would turn an
// expired deadline into a hang.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Fills `storage` with the address of `host` and `port`; false when `host`
// is no numeric IPv4 or IPv6 address.
bool make_address(const std::string& host, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
  std::memset(&storage, 0, sizeof storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Only text ended by a newline counts as a line: "a\n\nb" gives "a" and "", and the unfinished "b"
// is dropped.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vorn-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so from here on `pattern` holds the name of the
  // real folder.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  // Canonical, so that paths the program prints (its working directory)
  // compare equal to ours.
  std::error_code ec;
  path_ = fs::canonical(pattern, ec);
  if (ec) path_ = pattern;
}

TempDir::~TempDir() {
  // The calls that take an error code report failures through it instead of throwing, which
  // matters inside a destructor.
  std::error_code ec;
  // A test may have taken rights away from something inside.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The rights are added before the iterator advances, since advancing is what opens this folder
    // and steps into it.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // A failure here is not reported on its own; it shows up as a stream that cannot be opened and
  // fails the expectation below.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// A file that cannot be opened gives an empty string, the same result as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Folders carry a trailing "/" so that a file and a folder of the same name differ in comparisons.
// Sorting is needed because directory iteration has no defined order. A root that cannot be opened
// gives an empty list.
std::vector<std::string> list_tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

RefusingPort::RefusingPort(const std::string& host) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  if (!make_address(host, 0, addr, length)) {
    ADD_FAILURE() << "not a numeric address: " << host;
    return;
  }
  // No SO_REUSEADDR and no listen(): a connection is refused, and a server
  // asking for this port is told it is in use.
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the kernel choose a free port, and getsockname then writes the chosen
  // one back into `addr`. On failure port_ stays 0, and the destructor closes whatever socket was
  // opened.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ADD_FAILURE() << "bind " << host << ":0: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t port_in_listen_line(std::string_view line) {
  const std::size_t at = line.find(" target=");
  if (at == std::string_view::npos) return 0;
  // 8 is the length of " target=". The value runs to the next space, or to the end of the line
  // when there is none.
  std::string_view target = line.substr(at + 8);
  target = target.substr(0, target.find(' '));
  // The last colon is the one before the port, also for an IPv6 target: "[::1]:8790" gives 8790.
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == target.size()) return 0;
  unsigned port = 0;
  for (char c : target.substr(colon + 1)) {
    // The limit is tested after each digit, so `port` cannot overflow however long the text is:
    // for "65536" it goes from 6553 to 65536 and the result is 0.
    if (c < '0' || c > '9' || (port = port * 10 + static_cast<unsigned>(c - '0')) > 65535) return 0;
  }
  return static_cast<std::uint16_t>(port);
}

std::string describe(const ExitResult& r) {
  // Tested first, because a child killed after a timeout normally also has `exited` false and
  // would otherwise be described as ended by a signal.
  if (r.timed_out) return "killed after a timeout";
  if (!r.exited) return "ended by signal " + std::to_string(r.code);
  return "exit status " + std::to_string(r.code);
}

fs::path binary_path() { return VORN_BINARY; }

std::string strip_time(const std::string& line) {
  // Static, so the pattern is compiled once. It takes exactly one space after the "Z"; further
  // padding before the level stays in the line.
  static const std::regex time(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  std::smatch m;
  if (!std::regex_search(line, m, time)) return "BAD TIME: " + line;
  return line.substr(static_cast<std::size_t>(m.length(0)));
}

std::vector<std::string> log_lines(const Process& p) {
  std::vector<std::string> out;
  for (const auto& line : p.out_lines()) out.push_back(strip_time(line));
  return out;
}

std::string listen_line(std::string_view target, std::string_view chain_backend) {
  // The leading space belongs to the text: it is what strip_time leaves in front of "INFO".
  return " INFO vorn_standalone_api: vorn-standalone-api: gateway only (no LLM tick); switch mode already gateway "
         "event=standalone.listen target=" +
         std::string(target) + " chain_backend=" + std::string(chain_backend);
}

Served serve_once(const Sandbox& sandbox, Launch launch) {
  Served s;
  s.process = sandbox.start(std::move(launch));
  if (!s.process) return s;
  // The interrupt is sent only once the listen line has been seen, so it meets a gateway that has
  // started. Without that line, wait_exit below still bounds the run by killing the child at its
  // timeout.
  if (auto line = s.process->wait_for_listen()) {
    s.listen = strip_time(*line);
    s.process->signal(SIGINT);
  }
  s.exit = s.process->wait_exit();
  return s;
}

// dir_ is declared before home_ and work_ in the class, so its path exists when these two are
// built from it.
Sandbox::Sandbox() : home_(dir_.path() / "home"), work_(dir_.path() / "work") {
  fs::create_directories(home_);
  fs::create_directories(work_);
}

fs::path Sandbox::settings_file() const { return home_ / ".config" / "vorn" / "vorn-standalone-api-settings.json"; }

fs::path Sandbox::memory_dir() const { return work_ / ".vorn" / "standalone-memory" / "game"; }

std::unique_ptr<Process> Sandbox::start(Launch launch) const {
  EnvList vars;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"}) {
    if (const char* v = std::getenv(name)) vars.emplace_back(name, v);
  }
  vars.emplace_back("HOME", home_.string());
  vars.emplace_back("NO_COLOR", "1");
  for (auto& entry : launch.env) {
    // Erasing before appending makes the last entry for a name win. An entry without a value is
    // still appended here and is dropped when `env` is built, which is how a caller removes an
    // inherited variable such as HOME.
    std::erase_if(vars, [&](const auto& v) { return v.first == entry.first; });
    vars.push_back(std::move(entry));
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) {
    if (value) env.push_back(name + "=" + *value);
  }
  return Process::spawn(binary_path(), launch.args, env, launch.cwd.value_or(work_));
}

std::unique_ptr<Process> Sandbox::run(Launch launch, Millis timeout) const {
  auto p = start(std::move(launch));
  if (p) {
    // The result stays cached in the process, so a caller may call wait_exit again on the returned
    // object and get it at once.
    const ExitResult r = p->wait_exit(timeout);
    EXPECT_FALSE(r.timed_out) << "the program did not end in time; stderr:\n" << p->err();
  }
  return p;
}

std::unique_ptr<Process> Process::spawn(const fs::path& binary, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, const fs::path& cwd) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of other children, where an inherited write end
  // would hold back end of file. The dup2 actions below make copies without that flag, so this
  // child keeps its outputs.
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return nullptr;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so a child that reads it gets end of file at once instead of waiting
  // on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // The child starts with default dispositions and nothing blocked, whatever
  // the test runner ignores (a background shell ignores SIGINT).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags posix_spawn ignores the signal set and the mask stored in the attributes.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text{binary.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of argv_text, so that vector must be complete before this
  // loop and unchanged until the spawn; growing it could move the strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  // Once the child has been spawned, the parent gives up its own write ends too. The reader sees
  // end of file only when every write end is closed, so keeping one here would make the join in
  // wait_exit hang.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << binary << ": " << std::strerror(rc);
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->fds_[0] = out[0];
  p->fds_[1] = err[0];
  // The thread starts after fds_ is filled in, because read_loop copies the descriptors first. The
  // raw pointer stays valid because the destructor joins the thread before the members go away.
  p->reader_ = std::thread([raw = p.get()] { raw->read_loop(); });
  return p;
}

Process::~Process() {
  // A cached result means the pid has been reaped and may belong to another process by now, so it
  // must not be signalled. Killing comes before the join because the reader runs until both pipes
  // have closed.
  if (!result_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (reader_.joinable()) reader_.join();
}

void Process::read_loop() {
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  char buf[16 * 1024];
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips entries with a negative descriptor, so a closed pipe stays in the array while
      // the other is still read.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      {
        std::lock_guard lock(mutex_);
        // Set before the read because bytes leave the pipe before they reach out_ or err_. In that
        // gap catch_up would find an empty pipe and miss them; the flag makes it wait.
        reading_ = true;
      }
      // Read without holding the mutex, so the test thread can look at the output meanwhile; the
      // lock is taken again to append.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lock(mutex_);
      reading_ = false;
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        // Cleared under the lock, so catch_up never queries a descriptor number that has been
        // closed and perhaps reused.
        fds_[i] = -1;
        --open_count;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // After a normal end both entries are already -1; this closes what is left when poll failed and
  // broke the loop.
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    fds_[i] = -1;
  }
  eof_ = true;
  changed_.notify_all();
}

// Called with the mutex held. Output is pending while the reader is inside a read or a pipe still
// reports unread bytes. Waiting on changed_ releases the lock, which the reader needs in order to
// append.
void Process::catch_up(std::unique_lock<std::mutex>& lock) const {
  const auto deadline = Clock::now() + kWait;
  auto pending = [this] {
    if (reading_) return true;
    for (int fd : fds_) {
      int available = 0;
      if (fd >= 0 && ::ioctl(fd, FIONREAD, &available) == 0 && available > 0) return true;
    }
    return false;
  };
  // The reader wakes from poll on its own; the short waits only bound the
  // time between its wake-up and our next look.
  while (pending() && Clock::now() < deadline) changed_.wait_for(lock, 5ms);
}

bool Process::reap(bool block) {
  // A child can be waited for successfully only once, so later calls answer from the cached
  // result. The reader thread does not touch result_, which is why no lock is taken.
  if (result_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child still runs, so this also covers "not ended
  // yet".
  if (r != pid_) return false;
  ExitResult e;
  e.exited = WIFEXITED(status);
  e.code = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  result_ = e;
  return true;
}

std::optional<std::string> Process::wait_for_line(std::string_view needle, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Each call searches from the beginning of the output, so a line that arrived earlier is found
  // again. Within one call `start` moves past finished lines: with "a\nb" it stops at 2, and "b"
  // is examined once its newline arrives.
  std::size_t start = 0;
  for (;;) {
    for (std::size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(out_.data() + start, nl - start);
      if (line.find(needle) != std::string_view::npos) return std::string(line);
    }
    // Tested after the scan, so lines that arrived together with the end of output are still
    // found.
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look at what arrived with the timeout.
      for (std::size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(out_.data() + start, nl - start);
        if (line.find(needle) != std::string_view::npos) return std::string(line);
      }
      return std::nullopt;
    }
  }
}

std::optional<std::string> Process::wait_for_listen(Millis timeout) {
  // The trailing space keeps longer event names that begin the same way from matching.
  return wait_for_line("event=standalone.listen ", timeout);
}

std::uint16_t Process::wait_for_listen_port(Millis timeout) {
  const auto line = wait_for_listen(timeout);
  return line ? port_in_listen_line(*line) : 0;
}

void Process::signal(int sig) {
  if (!result_ && pid_ > 0) ::kill(pid_, sig);
}

ExitResult Process::wait_exit(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // Blocking is fine after SIGKILL, and it fills result_, which the next line needs.
      reap(true);
      result_->timed_out = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  // The reader finishes at end of file on both pipes, so after this join out_ and err_ hold the
  // complete output.
  if (reader_.joinable()) reader_.join();
  return *result_;
}

bool Process::still_running_after(Millis period) {
  std::this_thread::sleep_for(period);
  // If the child has ended, this call collects its status, and a later wait_exit returns that
  // cached result. The full period is slept even when the child ends early.
  return !reap(false);
}

std::string Process::out() const {
  // catch_up needs this lock held, and it stays held while the string is copied, so the reader
  // cannot append during the copy.
  std::unique_lock lock(mutex_);
  catch_up(lock);
  return out_;
}

std::string Process::err() const {
  std::unique_lock lock(mutex_);
  catch_up(lock);
  return err_;
}

std::vector<std::string> Process::out_lines() const { return split_lines(out()); }

std::vector<std::string> Process::lines_with(std::string_view needle) const {
  std::vector<std::string> found;
  for (auto& line : out_lines()) {
    if (line.find(needle) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

bool can_connect(const std::string& host, std::uint16_t port) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  if (!make_address(host, port, addr, length)) return false;
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The probe is a real connection, closed without sending anything, so a listening server will
  // see it.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  ::close(fd);
  return ok;
}

HttpClient::HttpClient(const std::string& host, std::uint16_t port)
    // An IPv6 literal stands in brackets in a Host header.
    : host_(host.find(':') != std::string::npos ? "[" + host + "]" : host) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  if (!make_address(host, port, addr, length)) {
    ADD_FAILURE() << "not a numeric address: " << host;
    return;
  }
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ADD_FAILURE() << "connect " << host << ":" << port << ": " << std::strerror(errno);
    ::close(fd_);
    // Marks the client as not connected: ok() turns false and the destructor does not close the
    // descriptor twice.
    fd_ = -1;
  }
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpClient::send(std::string_view bytes) {
  // send may accept only part of the data, so the accepted bytes are cut off the front and the
  // rest is sent again.
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a server that closed must fail the send, not kill the test.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes at most one read into buffer_. False means no new bytes, and eof_ tells why: it stays
// false on a timeout and becomes true at end of stream or on a receive error.
bool HttpClient::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, remaining_ms(deadline));
  if (r <= 0) return false;
  char buf[16 * 1024];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpClient::read_response(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t head_end;
  // The buffer is searched before anything is read, since the previous call may have left a whole
  // response there. On a timeout the bytes stay, so a later call can continue with them.
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpResponse res;
  std::istringstream head(buffer_.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "HTTP/1.1 404 Not Found"
  const auto sp1 = line.find(' ');
  if (sp1 == std::string::npos) return std::nullopt;
  const auto sp2 = line.find(' ', sp1 + 1);
  // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so 3 characters from position 9 give
  // 404 and the reason is "Not Found". Without a second space the count is huge, and substr cuts
  // it to the end of the line.
  res.status = std::atoi(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  if (sp2 != std::string::npos) res.reason = line.substr(sp2 + 1);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of blanks only, the search returns npos and everything is erased, leaving an
    // empty value.
    value.erase(0, value.find_first_not_of(" \t"));
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  // A response without Content-Length is taken to have an empty body.
  std::size_t length = 0;
  if (auto cl = res.header("content-length")) length = static_cast<std::size_t>(std::stoull(*cl));
  // 4 is the length of the blank-line separator "\r\n\r\n" that ends the head.
  const std::size_t body_start = head_end + 4;
  while (buffer_.size() < body_start + length) {
    if (!fill(deadline)) return std::nullopt;
  }
  res.body = buffer_.substr(body_start, length);
  // Only this response is removed; bytes of a following one stay at the front for the next call.
  buffer_.erase(0, body_start + length);
  return res;
}

std::optional<HttpResponse> HttpClient::get(std::string_view target, Millis timeout) {
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  if (!send(request)) return std::nullopt;
  return read_response(timeout);
}

bool HttpClient::server_read_all() const { return fd_ >= 0 && testing::peer_has_read_all(fd_); }

bool HttpClient::closed_by_peer(Millis timeout) {
  // Bytes not yet consumed count as further data, so every response must be read before asking
  // this.
  if (!buffer_.empty()) return false;
  const auto deadline = Clock::now() + timeout;
  while (!eof_) {
    if (!fill(deadline)) break;
    if (!buffer_.empty()) return false;
  }
  // After a timeout eof_ is still false, so a connection that merely stays silent is reported as
  // open.
  return eof_;
}

}  // namespace vorn::e2e
