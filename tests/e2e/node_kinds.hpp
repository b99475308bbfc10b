#pragma once
// What the table of node kinds shares: a test node and a gateway on it
// (native flavour, //Alice, agent 7), readers of snapshots that keep every
// answer with its times, the node's request log and the heads it announced.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain_gateway.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e::kinds {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kSnapshot = "/v1/snapshots/7";
inline constexpr const char* kHeartbeat = R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})";
inline constexpr const char* kMoveEast = R"({"agent_id":"7","action":"move","payload":{"direction":"e"}})";
inline constexpr const char* kMoveWest = R"({"agent_id":"7","action":"move","payload":{"direction":"w"}})";
// System.Events, read at every block by the message watcher.
inline constexpr std::string_view kEventsKey = "0x26aa394eea5630e07c48ae0c9558cef780d41e5e16056765bc8461851072c9d7";

inline long long ms_of(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

inline std::uint64_t number_in(const json::Value& v, std::string_view key) {
  const json::Value* n = v.is_object() ? v.find(key) : nullptr;
  return n != nullptr ? n->as_u64().value_or(0) : 0;
}

inline std::string message_of(const std::string& body) {
  auto v = json::parse(body);
  return v ? member_text(*v, "message") : body;
}

// A test node, and a gateway on it once `start_gateway` is called.
class Rig {
 public:
  explicit Rig(std::uint16_t port = 0) : node_(world_of(kNative), port) {}

  void start_gateway(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = chain_args(kNative, node_.ws_url());
    args.insert(args.end(), extra.begin(), extra.end());
    gw_.start_with(std::move(args), {{"VORN_SIGNER_URI", std::string(kNative.signer_uri)}}, "127.0.0.1",
                   std::string("vorn-local:") + kNative.evm_address + ":mirk-world-box");
  }

  bool ok() const { return node_.ok() && gw_.port() != 0; }
  FakeNode& node() { return node_; }
  LiveGateway& gw() { return gw_; }
  std::string url() const { return node_.ws_url(); }

  void fault(const std::string& body) { node_.control("POST", "/control/faults", body); }
  std::uint64_t state(std::string_view key) { return number_in(node_.control("GET", "/control/state"), key); }
  std::uint64_t opened() { return state("connections_opened"); }
  std::uint64_t finalized() { return state("finalized"); }

  // One new finalized block; its number and hash.
  std::pair<std::uint64_t, std::string> add_block(json::Array events = {}) {
    const json::Value made = node_.post("/control/blocks", blocks_body({block_with(std::move(events))}));
    const json::Value& b = made.find("blocks")->as_array().at(0);
    return {number_in(b, "number"), member_text(b, "hash")};
  }

  std::vector<json::Value> requests() {
    const json::Value log = node_.control("GET", "/control/requests");
    const json::Value* list = log.find("requests");
    return list != nullptr && list->is_array() ? list->as_array() : std::vector<json::Value>{};
  }
  void clear_requests() { node_.control("POST", "/control/requests"); }

  // Whether the message watcher has read the events of block `hash`: the
  // gateway has taken that block as current by then.
  bool events_read_at(const std::string& hash) {
    for (const json::Value& r : requests()) {
      const std::string params = json::to_compact(r.find("params") != nullptr ? *r.find("params") : json::Value());
      if (params.find(kEventsKey) != std::string::npos && params.find(hash) != std::string::npos) return true;
    }
    return false;
  }

  // The chain target's lines about the link to the node: its connection
  // ended, lost or back, or attempts failed.
  std::vector<std::string> link_log() {
    std::vector<std::string> out;
    for (const std::string& text : {"the connection to " + url(), "reconnecting to " + url()}) {
      for (const std::string& line : gw_.log(text))
        if (line.find("vorn_standalone_api::upstream::chain: ") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::size_t link_lines() { return link_log().size(); }

  HttpResponse submit(const std::string& body, Millis wait = 90s) {
    Request r = post("/v1/agents/7/submit", body, false);
    r.wait = wait;
    return gw_.call(r);
  }
  std::vector<json::Value> extrinsics() {
    const json::Value answer = node_.control("GET", "/control/extrinsics");
    const json::Value* list = answer.find("extrinsics");
    return list != nullptr && list->is_array() ? list->as_array() : std::vector<json::Value>{};
  }

 private:
  FakeNode node_;
  LiveGateway gw_;
};

// One answer to a read, with when it was asked and answered.
struct Read {
  Clock::time_point start, end;
  int status = 0;
  std::string body;
  std::uint64_t block = 0;  // the snapshot's current block when served
  long long took_ms() const { return ms_of(end - start); }
};

inline Read read_once(LiveGateway& gw, const std::string& target = kSnapshot, Millis wait = 60s) {
  Request r = get(target);
  r.wait = wait;
  Read out;
  out.start = Clock::now();
  const HttpResponse got = gw.call(r);
  out.end = Clock::now();
  out.status = got.status;
  out.body = got.body;
  if (got.status == 200) {
    auto v = json::parse(got.body);
    out.block = v ? number_in(*v, "current_block") : 0;
  }
  return out;
}

// `readers` readers, each reading once every `every` (spread over one
// pause) from now until `length` has passed; every answer, in start order.
inline std::vector<Read> read_during(LiveGateway& gw, int readers, Millis every, Millis length,
                                     const std::string& target = kSnapshot) {
  const auto since = Clock::now();
  std::mutex m;
  std::vector<Read> all;
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      for (auto at = since + every * i / readers; at < since + length; at += every) {
        std::this_thread::sleep_until(at);
        Read r = read_once(gw, target);
        if (r.end > at + every) at = r.end - every;  // a late read starts the next at once
        std::lock_guard lock(m);
        all.push_back(std::move(r));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(all.begin(), all.end(), [](const Read& a, const Read& b) { return a.start < b.start; });
  return all;
}

// Reads every `every` until one is served or `limit` passes; when it was
// answered.
inline std::optional<Clock::time_point> first_served(LiveGateway& gw, Millis limit, Millis every = 50ms) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    const Read r = read_once(gw);
    if (r.status == 200) return r.end;
    std::this_thread::sleep_for(every);
  }
  return std::nullopt;
}

// What the reads answered, one line each, for a failure message.
inline std::string listing(const std::vector<Read>& reads, Clock::time_point since) {
  std::string out;
  for (const Read& r : reads) {
    out += std::to_string(ms_of(r.start - since)) + " ms +" + std::to_string(r.took_ms()) + ": " +
           std::to_string(r.status) + (r.status == 200 ? " block " + std::to_string(r.block) : " " + r.body) + "\n";
  }
  return out;
}

// The node's finalized heads as the test makes them, one every `every`, with
// the time each was announced by (its control call answered).
class Heads {
 public:
  Heads(Rig& rig, Millis every) : rig_(rig) {
    made_.push_back({Clock::now(), rig.finalized()});
    thread_ = std::thread([this, every] {
      while (!stop_) {
        const auto [n, hash] = rig_.add_block();
        {
          std::lock_guard lock(m_);
          made_.push_back({Clock::now(), n});
        }
        for (const auto until = Clock::now() + every; !stop_ && Clock::now() < until;)
          std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Heads() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The newest head announced by `at`.
  std::uint64_t newest_by(Clock::time_point at) const {
    std::lock_guard lock(m_);
    std::uint64_t n = made_.front().second;
    for (const auto& [t, number] : made_) {
      if (t <= at) n = number;
    }
    return n;
  }

 private:
  Rig& rig_;
  mutable std::mutex m_;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> made_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port that refuses connections until `open`, then forwards each to the
// node's port: a node that starts at a chosen moment, whatever time the node
// process itself takes to start.
class LateNode {
 public:
  explicit LateNode(std::uint16_t target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "bind a port for the node";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~LateNode() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LateNode(const LateNode&) = delete;
  LateNode& operator=(const LateNode&) = delete;

  std::uint16_t port() const { return port_; }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  void open() {
    ASSERT_EQ(::listen(fd_, 64), 0);
    threads_.emplace_back([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int in = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) continue;
        const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(target_);
        if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
          ::close(in);
          if (out >= 0) ::close(out);
          continue;
        }
        pumps_.emplace_back([this, in, out] { pump(in, out); });
      }
      for (auto& t : pumps_) t.join();
    });
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // Both ways until either side ends.
  void pump(int a, int b) {
    char buf[16384];
    for (bool open = true; open && !stop_;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t target_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::vector<std::thread> pumps_;  // of the accepting thread alone
};

// Once the node has put the `count`th transaction in a block (finalized or
// not): that transaction.
inline json::Value tx_in_a_block(Rig& rig, std::size_t count) {
  json::Value tx;
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto all = rig.extrinsics();
        if (all.size() < count) return false;
        tx = all[count - 1];
        return tx.find("block") != nullptr && tx.find("block")->is_object();
      },
      60s, 20ms));
  return tx;
}

inline std::string without_0x(const std::string& s) { return s.starts_with("0x") ? s.substr(2) : s; }

// The gateway's lines about one transaction with one outcome.
inline std::size_t outcome_lines(Rig& rig, const std::string& hash, const std::string& outcome) {
  std::size_t n = 0;
  for (const std::string& l : rig.gw().log(" tx_hash=" + without_0x(hash) + " "))
    n += l.find(" outcome=" + outcome + " ") != std::string::npos;
  return n;
}

// One row of the table: a kind of node and the judge of its outcome. Rows
// are instantiated by room, each room's rows in a file of its own.
struct Kind {
  const char* name;
  void (*judge)(const Kind&);
  std::string fault = {};  // set on the node, where the row has one fault
  int n = 0;               // a count the row uses: answers, radius
  Millis a{0}, b{0};       // the row's own times: a latency, up and down, a delay
  int readers = 1;
  int served_percent = 100;  // of the reads, at least
};

inline void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class NodeKinds : public ::testing::TestWithParam<Kind> {};

inline std::string kind_name(const ::testing::TestParamInfo<Kind>& info) { return info.param.name; }

}  // namespace vorn::e2e::kinds
