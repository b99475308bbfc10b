/*
 * Implements ChainBackend over a node's JSON-RPC methods, turning each answer into checked bytes,
 * numbers and normalized hashes. Requests go through one shared Link, and NodeMethods tells which
 * optional methods the node serves, so that a call can fall back when one is absent. An error from
 * the node is returned with the method's name added, while a null answer becomes an empty optional
 * where absence is a valid result. HeadStream joins the finalized heads with the runtime versions
 * that arrive beside them.
 */
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chain/chain_backend.hpp"
#include "chain/link.hpp"
#include "chain/node_methods.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/json/json.hpp"

namespace vorn::chain {

namespace asio = boost::asio;
using json::Value;

// The one form in which bytes are written as text here, so two hashes that went through it can be
// compared as strings. No bytes give "0x".
std::string to_hex(scale::ByteView bytes) {
  std::string out;
  out.reserve(2 + bytes.size() * 2);
  out += "0x";
  crypto::append_hex(out, bytes);
  return out;
}

// The prefix is optional and may be "0X"; it is cut off first because the hex decoder is given the
// digits alone.
std::expected<Bytes, Error> from_hex(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  auto bytes = crypto::from_hex(text);
  if (!bytes) return fail("invalid hex text");
  return std::move(*bytes);
}

namespace {

// Either case, with or without 0x, as `from_hex`.
bool from_hex_into(std::string_view text, Bytes& out) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  return crypto::from_hex_into(text, out);
}

// A key as the node names it in a change: "0x" and hex of either case.
bool key_into(std::string_view text, Bytes& out) {
  return (text.starts_with("0x") || text.starts_with("0X")) && crypto::from_hex_into(text.substr(2), out);
}

// Builds the positional parameter list of a request. The items are copied out of the initializer
// list, so a value passed in stays usable afterwards.
Value arr(std::initializer_list<Value> items) { return Value(json::Array(items)); }

// Goes through the bytes and back, so that a node's upper-case or unprefixed hash comes out in the
// same form as every BlockRef::hash. Anything but 32 bytes is refused.
std::expected<std::string, Error> hash_text(const Value& v) {
  if (!v.is_string()) return fail("block hash is not a text");
  auto bytes = from_hex(v.as_string());
  if (!bytes || bytes->size() != 32) return fail("invalid block hash");
  return to_hex(*bytes);
}

// Whether the node's block hash text names the block `at` ("0x" and lower
// case): compared as written when it is, else through its bytes.
bool same_block(const Value& block, const std::string& at) {
  if (!block.is_string()) return false;
  if (block.as_string() == at) return true;
  auto h = hash_text(block);
  return h && *h == at;
}

// Keeps two cases apart: null means that the key holds no value and gives an empty optional, while
// a text that cannot be decoded is an error.
std::expected<std::optional<Bytes>, Error> optional_bytes(const Value& v) {
  if (v.is_null()) return std::optional<Bytes>();
  if (!v.is_string()) return fail("storage value is not a hex text");
  auto b = from_hex(v.as_string());
  if (!b) return std::unexpected(b.error());
  return std::optional<Bytes>(std::move(*b));
}

// Holds no chain state of its own: the connection lives in the Link and the record of served
// methods in NodeMethods. Methods that take `at` ask about that block, so reads made with the same
// hash belong to the same state.
class LegacyRpcBackend final : public ChainBackend {
 public:
  LegacyRpcBackend(std::shared_ptr<rpc::Client> c, Reconnect reconnect, std::string node)
      : link_(std::make_shared<Link>(std::move(c), std::move(reconnect), std::move(node))),
        methods_(std::make_shared<NodeMethods>([link = link_](std::chrono::milliseconds bound) {
          // The bound serves both as the deadline, counted from now, and as the timeout of the
          // request. The lambda holds its own reference to the Link, not the backend, so the Link
          // lives as long as NodeMethods keeps the lambda.
          return link->call("rpc_methods", json::array(), std::chrono::steady_clock::now() + bound, bound);
        })) {}

  std::uint64_t connection() const override { return link_->connection(); }

  asio::awaitable<void> pause_unless_back(std::chrono::milliseconds pause) override {
    co_await link_->pause_unless_back(pause);
  }

  void close(Error why) override { link_->close(std::move(why)); }

  // The head check of a quiet stream: any node answers it at once.
  Async<BlockRef> finalized_head(WaitsUntil waits, const BlockRef* current) override {
    const auto timeout = link_->head_timeout();
    auto hash = co_await link_->call("chain_getFinalizedHead", json::array(), waits, timeout);
    if (!hash) co_return std::unexpected(hash.error().context("chain_getFinalizedHead"));
    auto h = hash_text(*hash);
    if (!h) co_return std::unexpected(h.error());
    // An unchanged head costs one request: the caller's copy already has the number, so the header
    // is not fetched again.
    if (current != nullptr && current->hash == *h) co_return *current;
    // The hash is copied into the parameters because it is moved into the result further down.
    json::Value params = arr({Value(*h)});
    auto header = co_await link_->call("chain_getHeader", std::move(params), waits, timeout);
    if (!header) co_return std::unexpected(header.error().context("chain_getHeader"));
    auto n = header_number(*header);
    if (!n) co_return std::unexpected(n.error());
    BlockRef ref;
    ref.hash = std::move(*h);
    ref.number = *n;
    co_return ref;
  }

  Async<std::optional<std::string>> block_hash(std::uint64_t number, WaitsUntil waits) override {
    json::Value params = arr({Value(static_cast<unsigned long long>(number))});
    auto got = co_await link_->call("chain_getBlockHash", std::move(params), waits);
    if (!got) co_return std::unexpected(got.error().context("chain_getBlockHash"));
    // Null is the node's answer for a height at which it has no block, which is a result and not a
    // failure.
    if (got->is_null()) co_return std::optional<std::string>();
    auto h = hash_text(*got);
    if (!h) co_return std::unexpected(h.error());
    co_return std::optional<std::string>(std::move(*h));
  }

  Async<std::uint64_t> block_number(const std::string& hash) override {
    json::Value params = arr({Value(hash)});
    auto header = co_await link_->call("chain_getHeader", std::move(params));
    if (!header) co_return std::unexpected(header.error().context("chain_getHeader"));
    // An unknown hash is answered with null. It gets its own error here, which names the hash,
    // before the header is read for its number.
    if (header->is_null()) co_return std::unexpected(Error("the node knows no block " + hash));
    co_return header_number(*header);
  }

  Async<BestHeader> best_header() override {
    // Without a hash parameter the node answers with the header of its best block, which need not
    // be finalized. The answer carries the parent's hash but not the block's own, hence the
    // separate BestHeader type.
    auto header = co_await link_->call("chain_getHeader", json::array());
    if (!header) co_return std::unexpected(header.error().context("chain_getHeader"));
    auto n = header_number(*header);
    if (!n) co_return std::unexpected(n.error());
    const Value* parent = header->find("parentHash");
    if (parent == nullptr) co_return std::unexpected(Error("header without parentHash"));
    auto h = hash_text(*parent);
    if (!h) co_return std::unexpected(h.error());
    BestHeader best;
    best.number = *n;
    best.parent_hash = std::move(*h);
    co_return best;
  }

  Async<std::string> chain_name() override {
    auto got = co_await link_->call("system_chain", json::array());
    if (!got) co_return std::unexpected(got.error().context("system_chain"));
    if (!got->is_string()) co_return std::unexpected(Error("system_chain answered no text"));
    co_return got->as_string();
  }

  Async<RuntimeVersion> runtime_version(const std::string& at, WaitsUntil waits) override {
    json::Value params = arr({Value(at)});
    auto got = co_await link_->call("state_getRuntimeVersion", std::move(params), waits);
    if (!got) co_return std::unexpected(got.error().context("state_getRuntimeVersion"));
    co_return decode_runtime_version(*got);
  }

  Async<Bytes> metadata(const std::string& at, WaitsUntil waits) override {
    json::Value params = arr({Value(at)});
    auto got = co_await link_->call("state_getMetadata", std::move(params), waits);
    if (!got) co_return std::unexpected(got.error().context("state_getMetadata"));
    if (!got->is_string()) co_return std::unexpected(Error("state_getMetadata answered no hex text"));
    // The answer is hex text around the metadata bytes; only that wrapping is undone here, and the
    // bytes are returned without being parsed.
    auto b = from_hex(got->as_string());
    if (!b) co_return std::unexpected(b.error().context("state_getMetadata"));
    co_return std::move(*b);
  }

  Async<std::optional<Bytes>> storage(const Bytes& key, const std::string& at, WaitsUntil waits) override {
    json::Value params = arr({Value(to_hex(key)), Value(at)});
    auto got = co_await link_->call("state_getStorage", std::move(params), waits);
    if (!got) co_return std::unexpected(got.error().context("state_getStorage"));
    co_return optional_bytes(*got);
  }

  // Reads many keys at one block. The result has one place per key, in the order asked, with
  // duplicates answered in each of their places. A single batch request is used where the node
  // serves it, otherwise one request per key; on both ways one failure fails the whole read, so a
  // partial result is not returned.
  Async<std::vector<std::optional<Bytes>>> storage_many(std::span<const Bytes> keys, const std::string& at,
                                                        WaitsUntil waits) override {
    std::vector<std::optional<Bytes>> out(keys.size());
    // No keys means no request. The one-by-one way below also depends on this: its signal is sent
    // by the last request to finish, and with no request nothing would send it.
    if (keys.empty()) co_return out;
    if (co_await methods_->listed("state_queryStorageAt", waits)) {
      // Each key's text is made once, for the request; the answers are found
      // by their bytes, and each value is decoded once, into its place.
      json::Array list;
      list.reserve(keys.size());
      for (const Bytes& k : keys) list.emplace_back(to_hex(k));
      json::Value params = arr({Value(std::move(list)), Value(at)});
      auto got = co_await link_->call("state_queryStorageAt", std::move(params), waits);
      if (!got && rpc::method_not_found(got.error())) {
        // Not served after all: the keys go out one by one below.
        methods_->unserved("state_queryStorageAt");
        // Starts over from the top. The method has to be marked as unserved first, since the
        // second pass asks `listed` again and must not choose the batch request once more.
        co_return co_await storage_many(keys, at, waits);
      }
      if (!got) co_return std::unexpected(got.error().context("state_queryStorageAt"));
      // One change set for the block asked, naming every key asked (null for
      // none), in any order. Anything else is not an answer about that block.
      constexpr std::size_t kNone = SIZE_MAX;
      // The map's keys are views into the caller's `keys`, not copies, so those bytes must stay in
      // place until the answer has been matched.
      std::unordered_map<std::string_view, std::size_t> first;  // by the key's bytes
      first.reserve(keys.size());
      std::vector<std::size_t> again(keys.size(), kNone);        // the next index asking the same key
      // Runs from the back so that the map ends up with the lowest index of each key and `again`
      // links upward. For keys A, B, A: index 2 enters A, index 1 enters B, then index 0 finds A,
      // sets again[0] to 2 and takes its place in the map. An answer for A then fills 0 and 2.
      for (std::size_t i = keys.size(); i-- > 0;) {
        const std::string_view k(reinterpret_cast<const char*>(keys[i].data()), keys[i].size());
        auto [it, fresh] = first.try_emplace(k, i);
        if (!fresh) {
          again[i] = it->second;
          it->second = i;
        }
      }
      std::vector<bool> seen(keys.size(), false);
      // Counts the places still unanswered, not the distinct keys. `seen` makes each place count
      // once, even if the node names a key twice.
      std::size_t left = keys.size();
      Bytes answered_key;
      if (!got->is_array()) co_return std::unexpected(Error("state_queryStorageAt answered no list"));
      for (const Value& set : got->as_array()) {
        const Value* block = set.find("block");
        // Checked for each set before its changes are read, so that values from another block
        // cannot be mixed into the result.
        if (block == nullptr || !same_block(*block, at)) {
          co_return std::unexpected(Error("state_queryStorageAt answered for block " +
                                          (block != nullptr ? json::to_compact(*block) : std::string("(none)")) +
                                          " instead of " + at));
        }
        const Value* changes = set.find("changes");
        // A set without a list of changes adds nothing; keys that only it could have answered are
        // still counted in `left` and reported at the end.
        if (changes == nullptr || !changes->is_array()) continue;
        for (const Value& change : changes->as_array()) {
          // A change is a pair of key text and value, and the value is null when the key is not
          // set.
          if (!change.is_array() || change.as_array().size() != 2 || !change.as_array()[0].is_string()) {
            co_return std::unexpected(Error("state_queryStorageAt answered a malformed change"));
          }
          if (!key_into(change.as_array()[0].as_string(), answered_key)) continue;  // not a key we asked
          auto it = first.find(std::string_view(reinterpret_cast<const char*>(answered_key.data()), answered_key.size()));
          if (it == first.end()) continue;
          const std::size_t i = it->second;
          const Value& v = change.as_array()[1];
          if (!v.is_null()) {
            if (!v.is_string()) co_return std::unexpected(Error("storage value is not a hex text"));
            // The value is decoded straight into its place in the result, which saves a copy when
            // it is large.
            out[i].emplace();
            if (!from_hex_into(v.as_string(), *out[i])) co_return std::unexpected(Error("invalid hex text"));
          } else {
            // Clears the place in case an earlier change gave this key a value: the last change
            // named for a key wins.
            out[i].reset();
          }
          for (std::size_t j = i; j != kNone; j = again[j]) {  // a key asked twice gets the value twice
            // `i` is the first place of the key and already holds the value; the later places of
            // the chain are copied from it.
            if (j != i) out[j] = out[i];
            if (!seen[j]) {
              seen[j] = true;
              --left;
            }
          }
        }
      }
      // A key that was left out is an error and is not read as absent, because absence is stated
      // by null. An empty list as the answer therefore fails with all places still open.
      if (left != 0) {
        co_return std::unexpected(Error("state_queryStorageAt left out " + std::to_string(left) + " of the " +
                                        std::to_string(keys.size()) + " keys asked at " + at));
      }
      co_return out;
    }
    // All requests in flight at once, answered in any order.
    auto ex = co_await asio::this_coro::executor;
    // Shared by the requests below and held by shared pointer, so it outlives whichever of them
    // ends last. The mutex covers the writes to `out` too, as the executor may run the requests on
    // several threads.
    struct Shared {
      std::mutex m;
      std::optional<Error> failure;
      std::size_t left;
    };
    auto shared = std::make_shared<Shared>();
    shared->left = keys.size();
    // Room for one message lets the last request leave its signal even if nobody is receiving yet,
    // so finishing early does not lose the wake-up.
    auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Each task has its own copy of the key, but `out` is captured by reference and lives in
      // this coroutine's frame. The frame must therefore stay until the last task has written its
      // place.
      auto one = [this, key = keys[i], at, i, &out, shared, done, waits]() -> asio::awaitable<void> {
        auto got = co_await storage(key, at, waits);
        // Taken only after the answer has arrived, so the lock is not held while the coroutine is
        // suspended.
        std::lock_guard lock(shared->m);
        if (got) {
          out[i] = std::move(*got);
        } else if (!shared->failure) {
          // Only the first failure is kept. The other requests still run to their end, because the
          // count must reach zero before the signal is sent.
          shared->failure = got.error();
        }
        if (--shared->left == 0) done->try_send(boost::system::error_code{});
      };
      asio::co_spawn(ex, std::move(one), asio::detached);
    }
    // as_tuple hands back an error code as a value where the plain form would throw; the outcome
    // is read from `shared` instead.
    co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    if (shared->failure) co_return std::unexpected(*shared->failure);
    co_return out;
  }

  Async<Bytes> runtime_call(std::string_view method, const Bytes& args, const std::string& at) override {
    // An empty `at` leaves the block parameter out altogether, and the node then runs the call on
    // its best block.
    json::Value params = at.empty() ? arr({Value(method), Value(to_hex(args))})
                                    : arr({Value(method), Value(to_hex(args)), Value(at)});
    auto got = co_await link_->call("state_call", std::move(params));
    if (!got) co_return std::unexpected(got.error().context("state_call " + std::string(method)));
    if (!got->is_string()) co_return std::unexpected(Error("state_call answered no hex text"));
    auto b = from_hex(got->as_string());
    if (!b) co_return std::unexpected(b.error());
    co_return std::move(*b);
  }

  // An empty optional means that the node does not serve the method, which is not the same as
  // index 0. Other failures are returned as errors, so the caller does not take a broken
  // connection for a missing method.
  Async<std::optional<std::uint64_t>> account_next_index(const std::string& account) override {
    if (!co_await methods_->listed("system_accountNextIndex")) co_return std::optional<std::uint64_t>();
    json::Value params = arr({Value(account)});
    auto got = co_await link_->call("system_accountNextIndex", std::move(params));
    // Not served, whatever the list said: the runtime's nonce stands in as when unlisted.
    if (!got && rpc::method_not_found(got.error())) {
      methods_->unserved("system_accountNextIndex");
      co_return std::optional<std::uint64_t>();
    }
    if (!got) co_return std::unexpected(got.error().context("system_accountNextIndex"));
    auto n = got->as_u64();
    if (!n) co_return std::unexpected(Error("system_accountNextIndex answered no 64-bit number"));
    co_return std::optional<std::uint64_t>(*n);
  }

  Async<std::optional<std::vector<Bytes>>> block_body(const std::string& at) override {
    auto got = co_await block(at);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // An unknown block stays an empty optional, distinct from a block whose list of extrinsics is
    // empty.
    if (!*got) co_return std::optional<std::vector<Bytes>>();
    co_return std::move((*got)->extrinsics);
  }

  // Gives an error, an empty optional for a block the node does not know, or the block with its
  // extrinsics in the node's order. Number and parent come from the header in the answer, so no
  // second request is needed.
  Async<std::optional<BlockBody>> block(const std::string& at) override {
    json::Value params = arr({Value(at)});
    auto got = co_await link_->call("chain_getBlock", std::move(params));
    if (!got) co_return std::unexpected(got.error().context("chain_getBlock"));
    if (got->is_null()) co_return std::optional<BlockBody>();
    const Value* block = got->find("block");
    // Each step looks inside the one before only if that was found, so a missing outer field ends
    // in the same error as a missing inner one.
    const Value* xts = block != nullptr ? block->find("extrinsics") : nullptr;
    if (xts == nullptr || !xts->is_array()) co_return std::unexpected(Error("chain_getBlock answered no extrinsics"));
    const Value* header = block->find("header");
    const Value* parent = header != nullptr ? header->find("parentHash") : nullptr;
    if (parent == nullptr) co_return std::unexpected(Error("chain_getBlock answered a header without parentHash"));
    auto n = header_number(*header);
    if (!n) co_return std::unexpected(n.error().context("chain_getBlock"));
    auto h = hash_text(*parent);
    if (!h) co_return std::unexpected(h.error().context("chain_getBlock"));
    BlockBody out;
    out.number = *n;
    out.parent_hash = std::move(*h);
    for (const Value& x : xts->as_array()) {
      if (!x.is_string()) co_return std::unexpected(Error("chain_getBlock answered a non-text extrinsic"));
      auto b = from_hex(x.as_string());
      // One extrinsic that cannot be decoded fails the whole block. Skipping it would shift the
      // positions of those after it.
      if (!b) co_return std::unexpected(b.error());
      out.extrinsics.push_back(std::move(*b));
    }
    co_return out;
  }

  // With the runtime version stream beside it where the node serves one,
  // asked together so that a slow node answers both in one wait. Answered
  // at once by any node, like the head check, and asked with its bound: a
  // subscription swallowed by a node that hung is made again soon after the
  // node answers again, not after the request's own 30 s.
  Async<HeadStream> subscribe_finalized_heads() override {
    using namespace asio::experimental::awaitable_operators;
    const auto bound = link_->head_timeout();
    // Both subscriptions report failure as a value and not by throwing, so `&&` waits for both,
    // and a refused version stream does not cancel the heads.
    auto both = co_await (link_->subscribe("chain_subscribeFinalizedHeads", json::array(),
                                           "chain_unsubscribeFinalizedHeads", nullptr, bound) &&
                          link_->subscribe("state_subscribeRuntimeVersion", json::array(),
                                           "state_unsubscribeRuntimeVersion", nullptr, bound));
    auto& sub = std::get<0>(both);
    auto& versions = std::get<1>(both);
    if (!sub) co_return std::unexpected(sub.error().context("chain_subscribeFinalizedHeads"));
    // The version stream is optional: without it the HeadStream works from the heads alone. A
    // failed head subscription, checked before, fails the call.
    if (!versions) co_return HeadStream(std::move(*sub));
    co_return HeadStream(std::move(*sub), std::move(*versions));
  }

  asio::awaitable<std::expected<rpc::Subscription, WatchFailure>> submit_and_watch(const Bytes& extrinsic) override {
    json::Value params = arr({Value(to_hex(extrinsic))});
    // Starts as true and stays so unless the Link writes otherwise, so a failure that leaves the
    // flag untouched is reported with may_hold set.
    bool may_hold = true;
    auto sub = co_await link_->submit_and_watch("author_submitAndWatchExtrinsic", std::move(params),
                                                "author_unwatchExtrinsic", &may_hold);
    if (!sub) co_return std::unexpected(WatchFailure{sub.error().context("author_submitAndWatchExtrinsic"), may_hold});
    co_return std::move(*sub);
  }

 private:
  // Must stay declared before methods_: members are initialized in this order, and the lambda
  // given to NodeMethods copies link_.
  std::shared_ptr<Link> link_;
  std::shared_ptr<NodeMethods> methods_;
};

}  // namespace

// Waits for the next header first and reads the version stream afterwards, so that versions which
// arrived during the wait are taken in before the header is returned. This is done even when the
// wait failed or brought nothing. An empty optional means that no header was delivered.
Async<std::optional<Header>> HeadStream::next_until(std::chrono::steady_clock::time_point deadline) {
  auto got = co_await sub_.next_until(deadline);
  // What the version stream said so far, read without waiting; one that
  // ended or says what cannot be read is left aside: the headers' digests
  // still tell of upgrades.
  while (versions_) {
    auto v = co_await versions_->next_until(std::chrono::steady_clock::now());
    // A good answer with nothing in it means that no further version is waiting; the stream itself
    // is kept for the next call.
    if (v && !*v) break;
    // Starting from an error lets a failed stream and an unreadable version take the same path
    // below.
    std::expected<RuntimeVersion, Error> version = std::unexpected(Error("the version stream ended"));
    if (v) version = decode_runtime_version(**v);
    if (!version) {
      // Dropping the stream keeps the last version that was read, and later calls skip this loop.
      versions_.reset();
      break;
    }
    // With several versions waiting, each replaces the one before, so the newest remains.
    version_ = std::move(*version);
  }
  if (!got) co_return std::unexpected(got.error());
  if (!*got) co_return std::optional<Header>();
  auto header = decode_header(**got);
  if (!header) co_return std::unexpected(header.error());
  co_return std::optional<Header>(std::move(*header));
}

std::shared_ptr<ChainBackend> legacy_rpc_backend(std::shared_ptr<rpc::Client> client, Reconnect reconnect,
                                                 std::string node) {
  return std::make_shared<LegacyRpcBackend>(std::move(client), std::move(reconnect), std::move(node));
}

}  // namespace vorn::chain
