// The baseline of the gateway's load benchmark: a bare HTTP/1.1 keep-alive
// server on the same stack as the gateway (one Asio io_context run by every
// core, a strand and a coroutine per connection, Beast's parser and writer),
// answering every request with the /health document. Not a test.
//
//   bench_bare_beast <port> [threads]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// With this token an awaited operation hands back its error code as the first element of a tuple
// instead of throwing, so the loops below branch on it.
const auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept outside the loop because a read can take in bytes of a following pipelined request; they
  // wait here for the next pass.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [rec, rn] = co_await bhttp::async_read(stream, buffer, req, use_tuple);
    // A client that closes between two requests also ends up here, as an end-of-stream error.
    if (rec) break;
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = R"({"status":"ok"})";
    // Sets Content-Length from the body, here 15, so it has to follow the assignment of the body.
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await bhttp::async_write(stream, res, use_tuple);
    if (wec || !req.keep_alive()) break;
  }
  boost::system::error_code ec;
  // The error_code overload keeps a peer that has already gone from raising an exception.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> accept_loop(asio::io_context& io, tcp::acceptor& acceptor) {
  for (;;) {
    // Each accepted socket is bound to a strand of its own, so the handlers of one connection
    // never overlap even though several threads run the io_context.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_tuple);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                                    : std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  acceptor.listen(1024);
  asio::co_spawn(io, accept_loop(io, acceptor), asio::detached);
  std::vector<std::thread> pool;
  // Counting starts at 1 because the main thread is a runner too: with 4 threads, 3 are created
  // here and the fourth is the io.run() below.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
