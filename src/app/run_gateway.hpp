#pragma once
// The program's main body: start-up, serving until Ctrl-C, and the graceful stop.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shutdown.hpp"
#include "platform/async/blocking.hpp"
#include "platform/error.hpp"

namespace vorn::app {

// What the process exits with when the main body ends normally: 0, or the
// status of a command-line error or help answered by the parser.
struct ExitStatus {
  int status = 0;
};

// After the first stop signal, `deadline` bounds the stop; it must outlive
// the main body, since the blocking pool's work is finished after it.
// `node_executor`: where the connection to a WebSocket node runs.
boost::asio::awaitable<std::expected<ExitStatus, Error>> run_gateway(std::vector<std::string> args,
                                                                     std::shared_ptr<async::BlockingPool> pool,
                                                                     ShutdownDeadline& deadline,
                                                                     boost::asio::any_io_executor node_executor);

// "Error: " and the message, then the causes, as the process prints a fatal error.
std::string render_fatal(const Error& e);

}  // namespace vorn::app
