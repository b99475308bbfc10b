/*
 * Runs a program with its three standard streams on pipes and turns its output into line
 * callbacks. spawn forks, learns through a fourth pipe whether the exec worked, and hands the
 * parent's pipe ends to a ChildCore; start then begins the reads. The buffers, flags and write
 * queue of the core are used on its strand once it runs, and pending operations keep the core
 * alive beyond ChildProcess. The end of both output streams leads to polling for the exit, while
 * Reaper, guarded by a mutex, lets the strand and the destructor both wait for the child and
 * signal it.
 */
#include "platform/rpc/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace vorn::rpc {

namespace asio = boost::asio;
using boost::system::error_code;

std::string ChildExit::describe() const {
  return exited ? "exit status " + std::to_string(code) : "killed by signal " + std::to_string(code);
}

namespace detail {

// The process id and its reaping, shared by the strand and the destructor,
// so the id is never signalled once it may name another process.
struct Reaper {
  // Held across waitpid and across kill, so a reap cannot slip in between the check of `exit` and
  // the signal. Until it is reaped, an ended child keeps its process id.
  std::mutex mutex;
  pid_t pid = -1;
  std::optional<ChildExit> exit;

  // True once the child has been reaped.
  bool reap(bool block) {
    std::lock_guard lock(mutex);
    // Waiting twice is wrong: after the first reap the id may belong to another process.
    if (exit) return true;
    int status = 0;
    pid_t r;
    do {
      // With WNOHANG a child that still runs gives 0, which falls through to the false at the end.
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      exit = WIFEXITED(status) ? ChildExit{true, WEXITSTATUS(status)} : ChildExit{false, WTERMSIG(status)};
      return true;
    }
    if (r < 0) {
      exit = ChildExit{false, 0};  // not ours to wait for any more
      return true;
    }
    return false;
  }

  void signal(int sig) {
    std::lock_guard lock(mutex);
    if (!exit) ::kill(pid, sig);
  }
};

struct ChildCore : std::enable_shared_from_this<ChildCore> {
  using Strand = asio::strand<asio::any_io_executor>;

  // Every I/O object and timer is built on the strand, so their handlers never run at the same
  // time and the flags below need no lock.
  ChildCore(const asio::any_io_executor& ex, ChildOptions o)
      : strand(asio::make_strand(ex)), input(strand), output(strand), errors(strand), grace_timer(strand),
        reap_timer(strand), options(o) {}

  Strand strand;
  asio::posix::stream_descriptor input, output, errors;
  asio::steady_timer grace_timer, reap_timer;
  ChildOptions options;
  std::shared_ptr<Reaper> reaper = std::make_shared<Reaper>();

  std::string out_buf, err_buf;
  std::deque<std::string> queue;
  bool writing = false;
  bool input_closed = false;
  // `killing` means that the grace timer has been armed, not that SIGKILL was sent.
  bool out_done = false, err_done = false, exit_told = false, killing = false;
  ChildProcess::OnLine on_stdout, on_stderr;
  ChildProcess::OnExit on_exit;

  void read_lines(asio::posix::stream_descriptor& from, std::string& buf, bool is_out) {
    // The references to the stream and the buffer stay valid because `self` owns both.
    asio::async_read_until(from, asio::dynamic_buffer(buf, options.max_line), '\n',
                           [self = shared_from_this(), &from, &buf, is_out](error_code ec, std::size_t n) {
                             if (ec) {
                               // A line past the bound ends the child rather than the buffer growing.
                               if (ec == asio::error::not_found) self->kill_now();
                               self->stream_ended(is_out);
                               return;
                             }
                             // `n` counts the newline, and the buffer may hold more than one line:
                             // for "ab\ncd", n is 3, the line is "ab" and "cd" stays for the next
                             // read.
                             std::string line = buf.substr(0, n - 1);
                             buf.erase(0, n);
                             auto& handler = is_out ? self->on_stdout : self->on_stderr;
                             if (handler) handler(std::move(line));
                             self->read_lines(from, buf, is_out);
                           });
  }

  void stream_ended(bool is_out) {
    (is_out ? out_done : err_done) = true;
    if (is_out) {
      // The child that closed its output is ending or of no further use.
      close_input();
      arm_grace();
    }
    // Waiting for both streams puts on_exit after the last line of either.
    if (out_done && err_done) poll_exit();
  }

  void poll_exit() {
    // The streams can close shortly before the child can be reaped, so this asks again every 10 ms
    // instead of blocking the strand.
    if (!reaper->reap(false)) {
      reap_timer.expires_after(std::chrono::milliseconds(10));
      reap_timer.async_wait([self = shared_from_this()](error_code) { self->poll_exit(); });
      return;
    }
    grace_timer.cancel();
    if (exit_told) return;
    exit_told = true;
    // Moved out and cleared, so that whatever the callbacks captured is released once the exit is
    // told.
    auto told = std::move(on_exit);
    on_stdout = nullptr;
    on_stderr = nullptr;
    if (told) told(*reaper->exit);
  }

  void write_next() {
    // One write at a time, or the bytes of two lines could mix. Pushing to the back of a deque
    // leaves its front in place, so lines can be queued during a write.
    if (writing || queue.empty() || input_closed) return;
    writing = true;
    asio::async_write(input, asio::buffer(queue.front()), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing = false;
      // close_input may have emptied the queue while this write was pending.
      if (!self->queue.empty()) self->queue.pop_front();
      if (ec) {
        self->close_input();  // the child stopped reading; its end is seen on its output
        return;
      }
      self->write_next();
    });
  }

  void close_input() {
    if (input_closed) return;
    input_closed = true;
    queue.clear();
    error_code ignored;
    input.close(ignored);
  }

  void arm_grace() {
    // The first call sets the deadline: with a grace of 2000 ms, a terminate at 0 and an output
    // that ends at 1500 still mean a kill at 2000.
    if (killing) return;
    killing = true;
    grace_timer.expires_after(options.grace);
    grace_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->kill_now();
    });
  }

  void kill_now() { reaper->signal(SIGKILL); }
};

}  // namespace detail

namespace {

// Writing to a pipe whose reader has gone must fail with EPIPE, not end the
// gateway by SIGPIPE.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  // Hands the descriptor to the caller; the destructor then skips it.
  int take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

}  // namespace

std::expected<std::shared_ptr<ChildProcess>, Error> ChildProcess::spawn(const asio::any_io_executor& executor,
                                                                       const ChildCommand& command,
                                                                       ChildOptions options) {
  ignore_sigpipe();
  const std::string program = command.program.string();
  // Gives a plain error before anything is created. The exec can still fail, for instance on a bad
  // file format, and reports that through the `report` pipe.
  if (::access(program.c_str(), X_OK) != 0) {
    return fail("cannot execute " + program + ": " + std::strerror(errno));
  }
  // Everything the child needs is built before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv, envp;
  // The pointers are taken only once the vector is complete, since growing it would move the
  // strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = command.env;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe in, out, err, report;
  if (!in.open() || !out.open() || !err.open() || !report.open()) {
    return fail(std::string("create pipes: ") + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the gateway is already gone
    // The signal mask and ignored signals survive an exec, so the child would otherwise inherit
    // those of the gateway, including the ignored SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in.fd[0], 0);
    ::dup2(out.fd[1], 1);
    ::dup2(err.fd[1], 2);
    ::dup2(report.fd[1], 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    // No descriptor of the gateway (listeners, connections, files) leaks in.
    if (::syscall(SYS_close_range, 4u, ~0u, 0) != 0) {
      for (int f = 4; f < 65536; ++f) ::close(f);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Saved at once, because the write may change errno.
    const int e = errno;
    [[maybe_unused]] auto w = ::write(3, &e, sizeof e);
    ::_exit(127);
  }
  ::close(report.take(1));
  // A successful exec closes the child's write end and the read returns 0; a failed one delivers
  // its errno. The parent's own copy had to be closed first, or the end of the pipe would never
  // show.
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report.fd[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    return fail("execute " + program + ": " + std::strerror(exec_errno));
  }

  auto core = std::make_shared<detail::ChildCore>(executor, options);
  core->reaper->pid = pid;
  // The ends not taken are closed when this function returns. Keeping the write end of `out` or
  // `err` open here would hide the end of the child's output.
  const int mine[3] = {in.take(1), out.take(0), err.take(0)};
  // Each end of a pipe has its own status flags, so the child's ends stay blocking.
  for (int f : mine) ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
  core->input.assign(mine[0]);
  core->output.assign(mine[1]);
  core->errors.assign(mine[2]);
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(core)));
}

ChildProcess::~ChildProcess() {
  auto reaper = core_->reaper;
  asio::post(core_->strand, [core = core_] {
    core->close_input();
    core->arm_grace();
  });
  // From here on the destructor works through the reaper alone, so it finishes even if the
  // executor no longer runs.
  if (reaper->reap(false)) return;
  // The bridge ends on SIGTERM as on a closed input; the kill bounds the wait.
  reaper->signal(SIGTERM);
  const auto until = std::chrono::steady_clock::now() + core_->options.grace;
  while (!reaper->reap(false)) {
    if (std::chrono::steady_clock::now() >= until) {
      reaper->signal(SIGKILL);
      // Blocking is fine after SIGKILL, and it leaves no zombie behind.
      reaper->reap(true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

pid_t ChildProcess::pid() const { return core_->reaper->pid; }

asio::any_io_executor ChildProcess::executor() const { return core_->strand; }

void ChildProcess::start(OnLine on_stdout, OnLine on_stderr, OnExit on_exit) {
  // Posted so that the callbacks are in place on the strand before the first read can complete.
  asio::post(core_->strand, [core = core_, o = std::move(on_stdout), e = std::move(on_stderr),
                             x = std::move(on_exit)]() mutable {
    core->on_stdout = std::move(o);
    core->on_stderr = std::move(e);
    core->on_exit = std::move(x);
    core->read_lines(core->output, core->out_buf, true);
    core->read_lines(core->errors, core->err_buf, false);
  });
}

void ChildProcess::write_line(std::string line) {
  line += '\n';
  asio::post(core_->strand, [core = core_, l = std::move(line)]() mutable {
    // A line that arrives after the input was closed is dropped without notice.
    if (core->input_closed) return;
    core->queue.push_back(std::move(l));
    core->write_next();
  });
}

void ChildProcess::terminate() {
  // Returns before the input is closed; repeated calls change nothing.
  asio::post(core_->strand, [core = core_] {
    core->close_input();
    core->arm_grace();
  });
}

}  // namespace vorn::rpc
