/*
 * Parses agent ids, checks EVM method names and orders action lists, with a random generator of
 * its own behind the ordering. Each thread has one generator, so draws need no lock;
 * thread_random_upto turns its raw 64-bit output into bounded values, and move_action_first
 * shuffles with those.
 */
#include "chain/helpers.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "platform/crypto/random.hpp"
#include "platform/utf8.hpp"

namespace vorn::chain {

namespace {

// A ChaCha20 keystream per thread, keyed once from the operating system.
class ThreadGenerator {
 public:
  ThreadGenerator() {
    // libsodium's system source aborts rather than return weak bytes.
    (void)crypto::sodium_ready();
    randombytes_buf(key_.data(), key_.size());
  }
  std::uint64_t next() {
    if (pos_ == buffer_.size()) refill();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(buffer_[pos_ + static_cast<std::size_t>(i)]) << (8 * i);
    // The buffer size is a multiple of 8, so a draw never straddles a refill: 256 bytes give 32
    // draws.
    pos_ += 8;
    return v;
  }

 private:
  void refill() {
    std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
    // The refill count is the nonce. The key stays the same, so a repeated nonce would repeat the
    // keystream.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    ++counter_;
    crypto_stream_chacha20(buffer_.data(), buffer_.size(), nonce.data(), key_.data());
    pos_ = 0;
  }
  std::array<std::uint8_t, crypto_stream_chacha20_KEYBYTES> key_{};
  std::array<std::uint8_t, 256> buffer_{};
  // Starts at the buffer's end, so the first draw fills it.
  std::size_t pos_ = 256;
  std::uint64_t counter_ = 0;
};

}  // namespace

std::uint64_t thread_random_upto(std::uint64_t bound) {
  thread_local ThreadGenerator gen;
  // The full range is handled apart because bound + 1 would wrap to 0 and the remainders below
  // would divide by it.
  if (bound == UINT64_MAX) return gen.next();
  const std::uint64_t range = bound + 1;
  // Rejects the top partial block so every value is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % range + 1) % range;
  // For bound 2 the range is 3 and the limit UINT64_MAX - 1, so one value is drawn again; for a
  // range of 4 none is.
  for (;;) {
    std::uint64_t v = gen.next();
    if (v <= limit) return v % range;
  }
}

std::expected<std::uint64_t, ChainError> parse_agent_id(std::string_view text) {
  auto fail = [&] { return std::unexpected(ChainError::read_failed(fmt::format("agent_id must be u64, got `{}`", text))); };
  std::string_view s = utf8::trim_white_space(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail();
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying: after 1844674407370955161 a final 5 still fits and gives
    // UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return fail();
    v = v * 10 + d;
  }
  return v;
}

bool is_allowed_eth_method(std::string_view method) {
  static constexpr std::string_view allowed[] = {
      "eth_call",        "eth_chainId",     "eth_getCode",           "eth_getLogs",
      "eth_gasPrice",    "eth_getBalance",  "eth_blockNumber",       "eth_estimateGas",
      "eth_sendRawTransaction", "eth_getTransactionByHash", "eth_getTransactionReceipt",
  };
  return std::find(std::begin(allowed), std::end(allowed), method) != std::end(allowed);
}

void push_unique_action(std::vector<std::string>& actions, std::string_view name) {
  if (std::find(actions.begin(), actions.end(), name) == actions.end()) actions.emplace_back(name);
}

std::vector<std::string> move_action_first(std::vector<std::string> actions) {
  for (std::size_t i = actions.size(); i > 1; --i) {
    std::size_t j = static_cast<std::size_t>(thread_random_upto(i - 1));
    std::swap(actions[i - 1], actions[j]);
  }
  auto it = std::find(actions.begin(), actions.end(), "move");
  // Only "move" changes its rank: a, b, move, c becomes move, a, b, c, so the others keep their
  // shuffled order.
  if (it != actions.end()) std::rotate(actions.begin(), it, it + 1);
  return actions;
}

}  // namespace vorn::chain
