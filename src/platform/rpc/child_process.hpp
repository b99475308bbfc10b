#pragma once
// A child process whose standard streams are pipes read and written as lines
// of text. The child is ended with this object: its input is closed first so
// that it can end by itself, then it is killed after a grace period. It also
// gets SIGTERM from the kernel if the gateway dies without closing it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/error.hpp"

namespace vorn::rpc {

struct ChildCommand {
  std::filesystem::path program;  // absolute; no search of PATH
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
};

struct ChildOptions {
  // A longer line on standard output or error ends the child.
  std::size_t max_line = std::size_t{64} << 20;
  // Between closing the child's input and killing it.
  std::chrono::milliseconds grace{2000};
};

struct ChildExit {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit status, or the signal number
  // "exit status 1", "killed by signal 9".
  std::string describe() const;
};

namespace detail {
struct ChildCore;
}

class ChildProcess {
 public:
  using OnLine = std::function<void(std::string)>;
  using OnExit = std::function<void(ChildExit)>;

  // Starts the program with its streams on pipes. Fails when it cannot be
  // executed.
  static std::expected<std::shared_ptr<ChildProcess>, Error> spawn(const boost::asio::any_io_executor& executor,
                                                                   const ChildCommand& command,
                                                                   ChildOptions options = {});
  ~ChildProcess();  // ends the child and waits for it (at most the grace period)
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  // Every callback runs here, one at a time.
  boost::asio::any_io_executor executor() const;

  // Starts reading: each line of standard output and error without its
  // newline, then `on_exit` once the child has ended and its output is read.
  // Called once.
  void start(OnLine on_stdout, OnLine on_stderr, OnExit on_exit);
  // Queues `line` and a newline for the child's input; never waits.
  void write_line(std::string line);
  // Closes the child's input, and kills the child if it has not ended after
  // the grace period.
  void terminate();

 private:
  explicit ChildProcess(std::shared_ptr<detail::ChildCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChildCore> core_;
};

}  // namespace vorn::rpc
