/*
 * Binding and listening finish in the constructor before the thread starts, so a client may
 * connect as soon as the object exists. The thread then takes one connection at a time: it reads a
 * request, stores it, sends a copy of the current response and closes. A mutex guards the response
 * and the stored request, which the test and the thread share. The response goes out verbatim, so
 * http_response builds text with a matching length header.
 */
#pragma once
// A one-thread loopback HTTP server that answers every request with one
// canned response (which a test may swap between requests) and remembers the
// last request it read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace vorn::testing {

class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port was left at zero, so the kernel picked a free one; reading the address back tells
    // which.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedHttpServer() {
    // The flag goes up before the socket is shut down, so a loop that wakes from accept ends and
    // join can return.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string last_request() {
    std::lock_guard l(mu_);
    return last_;
  }
  void set_response(std::string response) {
    std::lock_guard l(mu_);
    response_ = std::move(response);
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Read headers, then Content-Length bytes of body.
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t want = 0;
        auto cl = req.find("ontent-Length: ");
        if (cl == std::string::npos) cl = req.find("ontent-length: ");
        // 15 is the length of the searched text, so parsing starts at the digits. With the blank
        // line at offset 60 and a length of 5, reading stops at 69 bytes.
        if (cl != std::string::npos) want = std::stoul(req.substr(cl + 15));
        if (req.size() >= end + 4 + want) break;
      }
      std::string response;
      {
        // Both happen under one lock, and the copy lets the send run without holding it.
        std::lock_guard l(mu_);
        last_ = req;
        response = response_;
      }
      ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

inline std::string http_response(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace vorn::testing
