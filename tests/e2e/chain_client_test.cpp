// The chain client, its link, its finalized stream and the message watcher against the
// loopback game node, in process.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "chain/chain_client.hpp"
#include "chain/connection.hpp"
#include "chain/events.hpp"
#include "chain/game_constants.hpp"
#include "chain/message_watcher.hpp"
#include "chain_runtime.hpp"
#include "fake_node.hpp"
#include "model/defaults.hpp"
#include "platform/rpc/websocket.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
using chain::RuntimeKind;

// The client and the watcher work in the background, so tests poll with a 20 ms step for up to
// kWait instead of sleeping for a fixed time.
bool soon(const std::function<bool()>& pred) { return testing::eventually(pred, kWait, std::chrono::milliseconds(20)); }

// Gives an empty string for an empty window, so a wait can start before the first message has
// arrived.
std::string newest(const std::vector<chain::ChainMessage>& m) { return m.empty() ? "" : m.back().content; }

TEST(ChainClientOverNode, GameConstantsComeFromTheMetadataOfBothFlavours) {
  struct Case {
    const char* flavour;
    RuntimeKind kind;
  };
  for (const Case& c : {Case{"native", RuntimeKind::Native}, Case{"frontier", RuntimeKind::Frontier}}) {
    SCOPED_TRACE(c.flavour);
    FakeNode node(example_world(c.flavour));
    ASSERT_TRUE(node.ok());
    Runtime rt;
    auto client = connect(rt, node, c.kind);
    ASSERT_TRUE(client);
    auto view = rt.run(client->anchor());
    ASSERT_TRUE(view) << view.error().chain();
    // The example worlds start with block 3 as their finalized head; blocks that tests add are
    // numbered from 4.
    EXPECT_EQ(view->block.number, 3u);
    std::string failure;
    auto k = chain::derive_game_constants(view->metadata.get(), c.kind, &failure);
    // An empty failure matters as much as the values: on a failed read the function still returns
    // a full set, made of defaults.
    EXPECT_EQ(failure, "");
    // The example worlds' values, none of them a built-in default.
    EXPECT_EQ(k.renew_cost_vorn, 175.0);
    EXPECT_EQ(k.move_cost_plain_vorn, 3.0);
    EXPECT_EQ(k.move_cost_swamp_vorn, 12.0);
    EXPECT_EQ(k.move_cost_mountain_vorn, 21.0);
    EXPECT_EQ(k.epoch_length_blocks, 240u);
    EXPECT_EQ(k.heartbeat_timeout_blocks, 120u);
    EXPECT_EQ(k.decay_container_blocks, 130u);
  }
}

TEST(ChainClientOverNode, AMissingConstantGivesEveryDefaultAndNamesIt) {
  json::Value world = example_world("frontier");
  // Has the node leave this one constant out of the metadata it serves; the rest of the world
  // stays as it was.
  world.as_object().find("constants")->second.set("omit", json::Value(json::Array{json::Value("RuinMultiplier")}));
  FakeNode node(world);
  ASSERT_TRUE(node.ok());
  Runtime rt;
  auto client = connect(rt, node, RuntimeKind::Frontier);
  ASSERT_TRUE(client);
  auto view = rt.run(client->anchor());
  ASSERT_TRUE(view);
  std::string failure;
  // The whole default set is expected, not a mix: one missing constant also discards the values
  // that could be read.
  EXPECT_EQ(chain::derive_game_constants(view->metadata.get(), RuntimeKind::Frontier, &failure), model::default_economy());
  // The message gives both names under which the constant was looked for, so a reader sees that
  // neither was found.
  EXPECT_TRUE(failure.starts_with("Action.RuinMultiplier or Action.ActionRuinMultiplier: ")) << failure;
}

TEST(ChainClientOverNode, FinalizedBlocksFillGapsAndAnUpgradeFetchesMetadataOnce) {
  FakeNode node(example_world("native"));
  ASSERT_TRUE(node.ok());
  Runtime rt;
  auto client = connect(rt, node, RuntimeKind::Native);
  ASSERT_TRUE(client);
  client->follow(rt.executor());
  // The argument is the last block already seen, so the first one delivered is 4.
  auto blocks = std::make_shared<chain::FinalizedBlocks>(client->finalized_blocks(3));
  // 4 and 5 are finalized without an announcement; 6 is announced.
  node.post("/control/blocks", blocks_body({block_with({}, false), block_with({}, false), block_with({})}));
  // The upgrade adds a block of its own, number 7, under spec version 101 and with the Message
  // pallet moved to index 40. Its event can only be named correctly with the new metadata.
  node.post("/control/upgrade", json::Value(json::Object{
                                    {"spec_version", json::Value(101)},
                                    {"pallet_indexes", json::Value(json::Object{{"Message", json::Value(40)}})},
                                    {"events", json::Value(json::Array{broadcast_event(9, 1, 2, "after upgrade")})}}));
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> contents;
  // Four blocks: the three posted above and the one the upgrade makes.
  for (int i = 0; i < 4; ++i) {
    auto b = rt.run(blocks->next());
    ASSERT_TRUE(b) << b.error().chain();
    numbers.push_back(b->number);
    // Each block is anchored by itself, and its events are decoded with the metadata of that view.
    // Using one view throughout would read block 7 with the layout from before the upgrade.
    auto view = rt.run(client->anchor_at(*b));
    ASSERT_TRUE(view) << view.error().chain();
    auto value = rt.run(client->events_value(*view));
    ASSERT_TRUE(value);
    auto events = chain::decode_block_events(*view->metadata, *value);
    EXPECT_FALSE(events.failure) << events.failure->chain();
    for (const auto& e : events.events) {
      if (e.pallet == "Message") contents.push_back(e.variant);
    }
  }
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{4, 5, 6, 7}));
  EXPECT_EQ(contents, (std::vector<std::string>{"BroadcastMessage"}));
  EXPECT_EQ(client->metadata_fetches(), 2u);  // spec 100 at connect, 101 once
}

TEST(ChainClientOverNode, ManyKeysAtOneBlockInOneExchange) {
  FakeNode node(example_world("native"));
  ASSERT_TRUE(node.ok());
  Runtime rt;
  auto client = connect(rt, node, RuntimeKind::Native);
  ASSERT_TRUE(client);
  auto view = rt.run(client->anchor());
  ASSERT_TRUE(view);
  // Clears the node's record of requests, so the list checked at the end leaves out those made
  // while connecting and anchoring.
  node.control("POST", "/control/requests");
  std::vector<chain::StorageQuery> queries;
  queries.push_back({"Agent", "Agents", {chain::agent_id_key(7)}});
  queries.push_back({"Agent", "Agents", {chain::agent_id_key(99)}});
  queries.push_back({"World", "WorldGrid", {chain::cell_storage_key(4, 4)}});
  auto got = rt.run(client->fetch_many(*view, queries));
  ASSERT_TRUE(got) << got.error().chain();
  ASSERT_EQ(got->size(), 3u);
  // Results stand in the order of the queries. Agent 99 does not exist and gives an empty slot,
  // not an error or a shorter list, so a caller can match results to queries by index.
  EXPECT_TRUE((*got)[0].has_value());
  EXPECT_FALSE((*got)[1].has_value());
  EXPECT_TRUE((*got)[2].has_value());
  auto agent = chain::decode_native_agent_value(*(*got)[0]);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->hp, 90u);
  // rpc_methods once, then a single state_queryStorageAt.
  EXPECT_EQ(node.request_methods(), (std::vector<std::string>{"rpc_methods", "state_queryStorageAt"}));
}

// A node with a client that follows it and a watcher that fills the window. Members are destroyed
// in reverse order, so the runtime goes before the node it talks to. Moving `node` below `rt`
// would turn that round.
struct WatchedNode {
  FakeNode node;
  Runtime rt;
  std::shared_ptr<chain::ChainClient> client;
  std::shared_ptr<chain::MessageWindow> window = std::make_shared<chain::MessageWindow>(256);

  explicit WatchedNode(const json::Value& world, chain::FollowOptions follow = {}) : node(world) {
    // A constructor cannot use ASSERT, so a failed start leaves `client` null. Tests must check
    // `client` before they use anything else here.
    if (!node.ok()) return;
    client = connect(rt, node, RuntimeKind::Native);
    if (!client) return;
    client->follow(rt.executor(), follow);
    chain::spawn_message_watcher(rt.executor(), client, window);
  }
  // Copies the messages out, so a test can look at them while the watcher goes on adding.
  std::vector<chain::ChainMessage> messages() { return *chain::read_recent_messages(*window, 256); }
  // Looks at the client's current block, not at the watcher, which may not have handled that block
  // yet. Tests that need its messages wait for those separately.
  bool reached(std::uint64_t block) {
    return soon([&] { return client->current_block() >= block; });
  }
};

TEST(MessageWatcher, KeepsTheNewestMessagesInBlockAndEventOrder) {
  testing::CapturedLog log;
  WatchedNode w(example_world("native"));
  ASSERT_TRUE(w.client);
  ASSERT_TRUE(w.reached(3));
  json::Array big;
  // 300 messages in one block against a window of 256: the first 300 - 256 = 44, m0 to m43, must
  // drop out, which leaves m44 at the front.
  for (int i = 0; i < 300; ++i) {
    std::string content = "m";
    content += std::to_string(i);
    big.push_back(broadcast_event(7, 1, 1, std::move(content)));
  }
  w.node.post("/control/blocks",
              blocks_body({block_with({directed_event(8, 7, 4294967295u, 2, "to seven \xff!"), broadcast_event(7, 3, 4, "  hi ")}),
                           block_with({}, false), block_with({}, false), block_with(std::move(big))}));
  ASSERT_TRUE(w.reached(7));
  // Waits for the size and the last message together, since the window could be full before m299
  // is in it.
  ASSERT_TRUE(soon([&] { return w.messages().size() == 256 && newest(w.messages()) == "m299"; }));
  auto all = w.messages();
  EXPECT_EQ(all.front().content, "m44");
  EXPECT_EQ(all.back().content, "m299");
  // The block before the big one: directed first, as its events came.
  auto few = *chain::read_recent_messages(*w.window, 0);
  // A limit of 0 still gives one message, the newest.
  ASSERT_EQ(few.size(), 1u);
  EXPECT_EQ(few[0].content, "m299");
  // Logged once, for the block the watcher started from, and not again for later blocks.
  EXPECT_EQ(log.lines_with("first finalized block 3").size(), 1u);

  // A smaller look before the big block arrived is shown by a fresh node.
  WatchedNode v(example_world("native"));
  ASSERT_TRUE(v.client);
  ASSERT_TRUE(v.reached(3));
  v.node.post("/control/blocks",
              blocks_body({block_with({directed_event(8, 7, 4294967295u, 2, "to seven \xff!"), broadcast_event(7, 3, 4, "  hi ")})}));
  // Three and not two, because block 3 of the example world already holds a broadcast.
  ASSERT_TRUE(soon([&] { return v.messages().size() >= 3; }));
  auto m = v.messages();
  ASSERT_EQ(m.size(), 3u);  // block 3's broadcast, then block 4's two
  EXPECT_EQ(m[0].block, 3u);
  EXPECT_EQ(m[1].kind, model::MessageKind::Directed);
  EXPECT_EQ(m[1].recipient, std::optional<std::uint64_t>(7));
  // The coordinate was sent as 4294967295, which is -1 when the same 32 bits are read as a signed
  // number.
  EXPECT_EQ(m[1].position, (model::Position{-1, 2}));
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, written ef bf bd; the text around it
  // is kept.
  EXPECT_EQ(m[1].content, "to seven \xef\xbf\xbd!");
  // White space around the content is kept, not trimmed.
  EXPECT_EQ(m[2].content, "  hi ");
  auto world = chain::to_world_message(m[1]);
  // The world message carries agent ids as decimal text, where the chain message has numbers.
  EXPECT_EQ(world.from_agent_id, "8");
  EXPECT_EQ(world.to_agent_id, std::optional<std::string>("7"));
}

TEST(MessageWatcher, SkipsWhatItCannotReadAndRecoversFromAClosedSocket) {
  testing::CapturedLog log;
  WatchedNode w(example_world("native"));
  ASSERT_TRUE(w.client);
  ASSERT_TRUE(w.reached(3));
  // Bytes that cannot be decoded as an event. They stand after a good broadcast, which must
  // survive, and the following block must be read as usual.
  json::Value raw(json::Object{{"raw", json::Value("0x00000000ff")}});
  w.node.post("/control/blocks", blocks_body({block_with({broadcast_event(1, 0, 0, "before"), raw}),
                                              block_with({broadcast_event(2, 0, 0, "next block")})}));
  ASSERT_TRUE(soon([&] { return newest(w.messages()) == "next block"; }));
  auto m = w.messages();
  // Guards the index below: with fewer than two messages, size() - 2 would wrap round to a huge
  // number.
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2].content, "before");
  EXPECT_EQ(log.lines_with("message watcher skipped the events of block 4").size(), 1u) << log.text();

  // A block that announces more events than it holds keeps the ones it has.
  json::Value nothing(json::Object{{"raw", json::Value("0x")}});
  w.node.post("/control/blocks", blocks_body({block_with({broadcast_event(1, 0, 0, "short count"), nothing}),
                                              block_with({broadcast_event(2, 0, 0, "after it")})}));
  ASSERT_TRUE(soon([&] { return newest(w.messages()) == "after it"; }));
  m = w.messages();
  EXPECT_EQ(m[m.size() - 2].content, "short count");
  // The earlier post made blocks 4 and 5, so the short one is 6. It is reported once and does not
  // hold up block 7.
  EXPECT_EQ(log.lines_with("message watcher skipped the events of block 6").size(), 1u) << log.text();

  // The socket closes; blocks are finalized while the watcher is away.
  w.node.post("/control/disconnect", json::object());
  // Posted after the disconnect, so the watcher has to catch up on both blocks; seeing only the
  // newest would lose "while away".
  w.node.post("/control/blocks", blocks_body({block_with({broadcast_event(3, 0, 0, "while away")}),
                                              block_with({broadcast_event(4, 0, 0, "still away")})}));
  ASSERT_TRUE(soon([&] { return newest(w.messages()) == "still away"; }))
      << log.text();
  m = w.messages();
  EXPECT_EQ(m[m.size() - 2].content, "while away");
  // Back through a new subscription, not by polling alone.
  const auto methods = w.node.request_methods();
  // One subscription from the start and at least one after the disconnect. More are allowed, since
  // a further attempt is no error.
  EXPECT_GE(std::count(methods.begin(), methods.end(), "chain_subscribeFinalizedHeads"), 2) << log.text();
}

// A stream that ends is followed again at once; while subscriptions are
// refused the pause doubles, and the current block still follows the node.
TEST(FinalizedHeads, SubscribeAgainAtOnceThenAfterPausesThatDoubleWhileRefused) {
  testing::CapturedLog log;
  WatchedNode w(example_world("native"));
  ASSERT_TRUE(w.client);
  ASSERT_TRUE(w.reached(3));
  // Collects the logged pauses in order, as text. The 6 is the length of "after ", so a line
  // ending in "after 1000 ms" gives "1000".
  auto pauses = [&] {
    std::vector<std::string> out;
    for (const std::string& line : log.lines_with("subscribing to finalized heads again after ")) {
      const auto at = line.find("after ");
      out.push_back(line.substr(at + 6, line.find(" ms", at) - at - 6));
    }
    return out;
  };
  // Set before the disconnect, so that the very first attempt to subscribe again is already
  // refused.
  w.node.post("/control/faults", *json::parse(R"({"refuse_finalized_subscriptions": 2})"));
  w.node.post("/control/disconnect", json::object());
  w.node.post("/control/blocks", blocks_body({block_with({broadcast_event(1, 0, 0, "back")})}));
  // The node's head is asked for while the stream is refused.
  ASSERT_TRUE(soon([&] { return !w.messages().empty() && newest(w.messages()) == "back"; })) << log.text();
  // Fewer than two pauses logged when the message arrives means that it came before the second
  // refusal, so the block was found without a subscription.
  EXPECT_TRUE(pauses().size() < 2u) << log.text();
  // Waits until the node itself counts one live finalized subscription. Only then is the list of
  // pauses complete: refused at once, pause 1000; refused again, pause 2000; then accepted.
  ASSERT_TRUE(soon([&] {
    json::Value state = w.node.control("GET", "/control/state");
    const json::Value* subs = state.find("subscriptions");
    const json::Value* finalized = subs != nullptr ? subs->find("finalized") : nullptr;
    return finalized != nullptr && finalized->as_u64() == std::optional<std::uint64_t>(1);
  }));
  EXPECT_EQ(pauses(), (std::vector<std::string>{"1000", "2000"}));
  EXPECT_EQ(log.lines_with("finalized-head subscription failed").size(), 2u) << log.text();

  w.node.post("/control/disconnect", json::object());
  w.node.post("/control/blocks", blocks_body({block_with({broadcast_event(1, 0, 0, "again")})}));
  ASSERT_TRUE(soon([&] { return newest(w.messages()) == "again"; })) << log.text();
  // Still the same two entries: after a subscription that worked, a closed stream is followed
  // again without a pause, and the earlier doubling does not carry over.
  EXPECT_EQ(pauses(), (std::vector<std::string>{"1000", "2000"}));
}

// A node started beside the gateway that serves only just before the bound
// is tried once more at the bound, and given a moment past it for its first
// finalized block: with 4 s, attempts at 0, 0.25, 1, 2 and 4 s, and the node
// serving from 3.85 s.
TEST(FirstConnection, ANodeThatServesJustBeforeTheBoundIsTriedAtItAndGivenItsFirstBlock) {
  FakeNode node(example_world("native"));
  ASSERT_TRUE(node.ok());
  testing::CapturedLog log;
  Runtime rt;
  asio::thread_pool pool(1);
  chain::UpstreamConfig config;
  config.ws_url = node.ws_url();
  config.chain_backend = settings::ChainBackendKind::Rpc;
  config.runtime_mode = settings::RuntimeMode::Native;
  config.signer_uri = "//Alice";
  chain::ConnectOptions options;
  // The attempt times given above follow from this bound. With another value, the down time below
  // has to move too, so that it still ends between the last two attempts.
  options.websocket_wait = std::chrono::seconds(4);
  options.poll = std::chrono::milliseconds(20);
  // 3850 ms lies after the attempt at 2 s and 150 ms before the one at 4 s, so only the last
  // attempt can succeed.
  node.post("/control/restart", *json::parse(R"({"down_ms": 3850})"));
  auto made = rt.run(chain::connect_upstream_chain(config, {}, pool, options));
  ASSERT_TRUE(made) << made.error().chain() << "\n" << log.text();
  // The first finalized block must already be in place when connecting returns, hence no waiting
  // here.
  EXPECT_EQ(made->finalized_block->load(), 3u);
  // Attempts at 0, 0.25, 1 and 2 s all fail, yet the notice is logged only once.
  EXPECT_EQ(log.lines_with("does not serve yet; trying again").size(), 1u) << log.text();
}

// A read that meets the link closed, with nothing else asking, waits on the
// attempt it sets off no longer than its bound, and names the node
// unreachable once connecting has taken a while; the attempt still ends in a
// connection that serves.
TEST(ChainLinkInProcess, AReadWaitsOnAHangingAttemptNoLongerThanItsBound) {
  FakeNode node(example_world("native"));
  ASSERT_TRUE(node.ok());
  Runtime rt;
  using namespace std::chrono_literals;
  // The URL is a parameter, so the coroutine frame holds its own copy; a capture would live in the
  // lambda object instead.
  auto made = rt.run([](std::string url) -> asio::awaitable<std::expected<std::unique_ptr<rpc::Transport>, Error>> {
    co_return co_await rpc::connect_websocket(url);
  }(node.ws_url()));
  ASSERT_TRUE(made) << made.error().chain();
  auto client = std::make_shared<rpc::Client>(std::move(*made));
  // Stands in for a slow connection: it waits 5 s and then connects for real, so the attempt
  // outlasts the short reads below but ends in a working link.
  chain::Reconnect hanging = [url = node.ws_url()]() -> asio::awaitable<std::expected<std::unique_ptr<rpc::Transport>, Error>> {
    asio::steady_timer slow(co_await asio::this_coro::executor, 5s);
    // as_tuple hands back a timer error as a value instead of throwing it, so the connection is
    // tried in either case.
    co_await slow.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return co_await rpc::connect_websocket(url);
  };
  auto backend = chain::legacy_rpc_backend(client, hanging, node.ws_url());
  node.post("/control/disconnect", json::object());
  // Without this wait the first read could still find the old link open and succeed.
  ASSERT_TRUE(soon([&] { return !client->connected(); }));

  // Returns the result with the time it took. The bound is turned into a fixed point in time,
  // counted from just before the call.
  const auto read = [&](std::chrono::milliseconds bound) {
    const auto began = std::chrono::steady_clock::now();
    auto got = rt.run(backend->finalized_head(began + bound));
    return std::pair{std::move(got), std::chrono::steady_clock::now() - began};
  };
  // The reads follow one another: the first gives up at about 0.5 s and the second at about 2 s,
  // both well before the 5 s attempt can end.
  for (const auto bound : {500ms, 1500ms}) {
    auto [got, took] = read(bound);
    ASSERT_FALSE(got);
    // Room for a sanitizer build on a busy machine, short of the attempt's 5 s.
    EXPECT_LT(took, bound + 1000ms) << got.error().chain();
    // The read must also use up its bound and not fail early, with 10 ms of slack.
    EXPECT_GE(took, bound - 10ms) << got.error().chain();
    // Only the longer read is held to this message. When it gives up, connecting has gone on for
    // about 2 s, against 0.5 s for the first read.
    if (bound >= 1s) {
      EXPECT_NE(got.error().chain().find("the node at " + node.ws_url() + " is unreachable: connecting has taken "),
                std::string::npos)
          << got.error().chain();
    }
  }
  // Its bound of 8 s outlasts the attempt. About 2 s have passed by now, so an attempt running
  // since the first read has some 3 s left.
  auto [got, took] = read(8s);
  EXPECT_TRUE(got) << got.error().chain();
  EXPECT_LT(took, 6s);  // the attempt's end, well before the read's own bound
}

}  // namespace
}  // namespace vorn::e2e
