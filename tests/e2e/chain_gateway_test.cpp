// The gateway binary on the rpc backend against the loopback game node:
// start-up, identity, messages, binding and the fatal ends of start-up.

#include <gtest/gtest.h>

#include "chain_flavours.hpp"
#include "fake_node.hpp"
#include "harness.hpp"
#include "live_gateway.hpp"

namespace vorn::e2e {
namespace {

// Port 0 unless given: the gateway names the port it took in its listen line.
Launch chain_launch(const Flavour& f, const std::string& ws_url, std::uint16_t port = 0) {
  // The signer URI goes in through the environment, not the argument list. The list is kept open
  // for callers: several tests append a second VORN_SIGNER_URI after this one and expect the
  // gateway to act on the later entry, so this one has to stay ahead of anything they add.
  Launch launch{.args = chain_args(f, ws_url), .env = {{"VORN_SIGNER_URI", std::string(f.signer_uri)}}};
  launch.args.insert(launch.args.end(), {"--bind", "127.0.0.1:" + std::to_string(port)});
  return launch;
}

// Each call opens a connection of its own. A failed request is recorded as a test failure but
// still returns a default response, so the caller's comparisons run on and fail too instead of
// dereferencing an empty result.
HttpResponse call(std::uint16_t port, std::string_view target) {
  HttpClient c("127.0.0.1", port);
  auto r = c.get(target);
  EXPECT_TRUE(r) << target;
  return r ? *r : HttpResponse{};
}

// The request is written out by hand so that it can carry the x-vorn-local-agent header.
// Content-Length is the body's size in bytes and must match what follows the blank line, or the
// gateway would wait for more or cut the JSON short.
HttpResponse post_admin(std::uint16_t port, std::string_view target, std::string_view body) {
  HttpClient c("127.0.0.1", port);
  EXPECT_TRUE(c.send("POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-vorn-local-agent: 1\r\n" +
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     std::string(body)));
  auto r = c.read_response();
  EXPECT_TRUE(r) << target;
  return r ? *r : HttpResponse{};
}

// A plain substring search over what has been logged so far. It does not wait, so call it only
// once a later event, such as the listen line, shows that the wanted line is already out.
bool has_line(const Process& p, std::string_view text) {
  for (const std::string& l : log_lines(p)) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(E2eChain, ConnectsToEitherFlavourBindsTheActiveAgentAndServesMessages) {
  for (const Flavour& f : {kNative, kFrontier}) {
    SCOPED_TRACE(f.name);
    FakeNode node(example_world(f.name));
    ASSERT_TRUE(node.ok());
    Sandbox sandbox;
    // An older memory file named by the agent id is copied to the namespace's name.
    const fs::path legacy = sandbox.memory_dir() / "37.jsonl";
    // The name is the id in hex: "7" is the byte 0x37, hence 37.jsonl. The file must be there
    // before the gateway starts, since the copy is part of start-up.
    write_file(legacy, "");
    auto p = sandbox.start(chain_launch(f, node.ws_url()));
    ASSERT_TRUE(p);
    auto listen = p->wait_for_listen();
    ASSERT_TRUE(listen) << p->out() << p->err();
    const std::uint16_t port = port_in_listen_line(*listen);
    ASSERT_NE(port, 0) << *listen;
    EXPECT_EQ(strip_time(*listen), listen_line("127.0.0.1:" + std::to_string(port), "Rpc"));
    // The example world is finalized up to block 3, which is also why the block pushed further
    // down is number 4.
    EXPECT_TRUE(has_line(*p, " INFO vorn_standalone_api::upstream::chain: first finalized block 3")) << p->out();
    EXPECT_TRUE(has_line(*p, " INFO vorn_standalone_api::upstream::chain: connected at finalized block 3"));
    // No --agent-id was given, so the 7 can only have come from the chain. The identity answer
    // below says the same with agent_id_explicit false.
    EXPECT_TRUE(has_line(*p, "event=standalone.agent_id.resolved agent_id=7"));
    EXPECT_FALSE(has_line(*p, "game constants fall back"));

    // Both flavours build the namespace from the EVM address, the native one included, although
    // its node knows the signer by a 32-byte account.
    const std::string ns = std::string("vorn-local:") + f.evm_address + ":mirk-world-box";
    EXPECT_EQ(call(port, "/v1/identity").body,
              std::string(R"({"agent_id_explicit":false,"bound":true,"bound_agent_id":"7","chain_backend":"rpc",)") +
                  R"("evm_address":")" + f.evm_address + R"(","memory_chain_id":"vorn-local","memory_namespace":")" +
                  ns + R"(","resolved_agent_id":"7"})");
    // The namespace contains colons, so the file name is its hex form, beginning 766f726e for
    // "vorn". The old file was empty, so this shows only that the new name exists; the test of the
    // read routes compares contents.
    EXPECT_TRUE(fs::exists(sandbox.memory_dir() / (hex_of(ns) + ".jsonl")));
    EXPECT_TRUE(fs::exists(legacy));

    node.post("/control/blocks", blocks_body({block_with({directed_event(8, 7, 1, 2, "hello seven")})}));
    HttpResponse messages;
    // The gateway takes up the new block in its own time, so the route is polled for up to 100
    // times 50 ms, about 5 seconds. On running out, the loop just ends and the comparison below
    // fails, showing the last answer.
    for (int i = 0; i < 100; ++i) {
      messages = call(port, "/v1/messages/recent?limit=2");
      if (messages.body.find("hello seven") != std::string::npos) break;
      std::this_thread::sleep_for(Millis(50));
    }
    // The limit of 2 leaves the older message first. A broadcast has a null to_agent_id, while the
    // directed one names agent 7.
    EXPECT_EQ(messages.body,
              R"([{"kind":"broadcast","block":3,"from_agent_id":"8","to_agent_id":null,"position":{"x":3,"y":4},"content":"bye"},)"
              R"({"kind":"directed","block":4,"from_agent_id":"8","to_agent_id":"7","position":{"x":1,"y":2},"content":"hello seven"}])");

    // eth_* calls go to the node's HTTP side on the same port.
    const std::string balance = std::string(R"({"jsonrpc":"2.0","id":1,"method":"eth_getBalance","params":[")") +
                                f.evm_address + R"(","latest"]})";
    // The answer is compared as text, so the member order id, jsonrpc, result counts too. The
    // expected balance is 0x0 for native and 0x4563918244f40000, which is 5 * 10^18 wei, for
    // frontier.
    EXPECT_EQ(post_admin(port, "/v1/chain/evm/jsonrpc", balance).body,
              std::string(R"({"id":1,"jsonrpc":"2.0","result":")") + f.wei + R"("})");
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit().code, 0);
  }
}

TEST(E2eChain, AConstantMissingFromTheMetadataIsNamedInOneWarning) {
  json::Value world = example_world("frontier");
  // The node leaves the constants listed under "omit" out of the metadata it serves; the rest of
  // the world stays as it was.
  world.as_object().find("constants")->second.set("omit", json::Value(json::Array{json::Value("RuinMultiplier")}));
  FakeNode node(world);
  ASSERT_TRUE(node.ok());
  Sandbox sandbox;
  auto p = sandbox.start(chain_launch(kFrontier, node.ws_url()));
  ASSERT_TRUE(p && p->wait_for_listen()) << p->out() << p->err();
  std::vector<std::string> warnings;
  for (const std::string& l : log_lines(*p)) {
    if (l.find("game constants") != std::string::npos) warnings.push_back(l);
  }
  // This must be an ASSERT, because warnings[0] is read next. Only the start of the line is
  // pinned; the reason after the last colon may vary.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(
      " WARN vorn_standalone_api::upstream::chain: game constants fall back to the built-in defaults; cannot read "
      "Action.RuinMultiplier or Action.ActionRuinMultiplier: "))
      << warnings[0];
}

// The gateway must exit by itself with code 1, write exactly `error` to stderr and log nothing at
// ERROR level, so the failure is reported once. An ASSERT that fails in here leaves only this
// helper, and the calling test goes on.
void expect_fatal_start(const Sandbox& sandbox, Launch launch, const std::string& error, Millis at_least = Millis(0)) {
  // Taken before the launch, so the measured time includes process start. With the default
  // `at_least` of 0 the final check always holds.
  const auto start = std::chrono::steady_clock::now();
  auto p = sandbox.start(std::move(launch));
  ASSERT_TRUE(p);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 1) << describe(r) << "\n" << p->out();
  EXPECT_EQ(p->err(), error);
  EXPECT_TRUE(p->lines_with(" ERROR ").empty()) << p->out();
  EXPECT_GE(std::chrono::steady_clock::now() - start, at_least);
}

TEST(E2eChain, NoFinalizedBlockButGenesisEndsStartUpAtTheBound) {
  // Null stands for a node that reports no finalized block and 0 for one that has only genesis.
  // Neither may count as a first finalized block.
  for (json::Value finalized : {json::Value(), json::Value(0)}) {
    json::Value world = example_world("native");
    world.set("finalized", finalized);
    FakeNode node(world);
    ASSERT_TRUE(node.ok());
    Sandbox sandbox;
    // The lower bound of 19 seconds shows that the gateway kept waiting instead of giving up on
    // the first answer. With two worlds the test takes at least 38 seconds.
    expect_fatal_start(sandbox, chain_launch(kNative, node.ws_url()),
                       "Error: chain read failed: wait for first finalized block\n", Millis(19'000));
  }
}

TEST(E2eChain, AnUnreachableNodeOrAnUnusableSignerEndsStartUp) {
  Sandbox sandbox;
  const RefusingPort refusing;
  const std::string dead = "ws://127.0.0.1:" + std::to_string(refusing.port());
  const std::string connection_refused = "\n\nCaused by:\n    connect: Connection refused\n";
  expect_fatal_start(sandbox, chain_launch(kFrontier, dead),
                     "Error: chain read failed: connect frontier websocket client to " + dead + connection_refused);
  expect_fatal_start(sandbox, chain_launch(kNative, dead),
                     "Error: chain read failed: connect native websocket client to " + dead + connection_refused);

  // A signer its flavour's rules refuse ends start-up before the node is dialled.
  struct Refused {
    const Flavour* flavour;
    // A nullopt value removes the variable: that is how the case without any signer undoes the URI
    // chain_launch has set.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string err;
  };
  // 0x1234 is two bytes, hence "got 2". It is refused even though a usable signer URI is set
  // beside it. "//Alice/" fails because its last slash opens a junction with no name.
  const std::vector<Refused> refused = {
      {&kFrontier, {{"VORN_ETH_PRIVKEY", "0x1234"}}, "Error: chain read failed: hex seed must be 32 bytes, got 2\n"},
      {&kFrontier,
       {{"VORN_SIGNER_URI", "//Alice/soft"}},
       "Error: chain read failed: build frontier signer from the signer URI\n\nCaused by:\n    derivation paths are not "
       "supported: secp256k1 keys derive along hard junctions (//name) only, not soft ones (/name) nor a BIP-44 "
       "path\n"},
      {&kNative,
       {{"VORN_SIGNER_URI", "//Alice/"}},
       "Error: chain read failed: parse sr25519 secret uri\n\nCaused by:\n    the signer URI is not a secret URI: a "
       "phrase or 0x seed, then junctions //hard or /soft (none empty), then an optional ///password\n"},
      {&kNative, {{"VORN_SIGNER_URI", std::nullopt}}, "Error: chain read failed: native runtime requires VORN_SIGNER_URI\n"},
      // A native gateway keeps refusing an Ethereum key given for its address.
      {&kNative, {{"VORN_ETH_PRIVKEY", "0x1234"}}, "Error: chain read failed: hex seed must be 32 bytes, got 2\n"},
  };
  for (const Refused& r : refused) {
    // A new node for each case, so that its connection count starts at zero.
    FakeNode node(example_world(r.flavour->name));
    ASSERT_TRUE(node.ok());
    Launch bad = chain_launch(*r.flavour, node.ws_url());
    bad.env.insert(bad.env.end(), r.env.begin(), r.env.end());
    expect_fatal_start(sandbox, std::move(bad), r.err);
    // Zero connections proves the signer was refused before dialling. The control request that
    // asks for the count is not itself counted.
    EXPECT_EQ(node.control("GET", "/control/state").find("connections_opened")->as_i64(), 0) << r.err;
  }
}

// A native signer is judged by the sr25519 rules alone: one the frontier
// rules cannot take still signs, and has no EVM address.
TEST(E2eChain, ANativeSignerWithASoftJunctionServes) {
  FakeNode node(example_world("native"));
  ASSERT_TRUE(node.ok());
  Sandbox sandbox;
  Launch launch = chain_launch(kNative, node.ws_url());
  launch.env.emplace_back("VORN_SIGNER_URI", "//Alice/soft");
  auto p = sandbox.start(std::move(launch));
  ASSERT_TRUE(p);
  const std::uint16_t port = p->wait_for_listen_port();
  ASSERT_NE(port, 0) << p->out() << p->err();
  const json::Value identity = *json::parse(call(port, "/v1/identity").body);
  // The member must be present and null. find gives nullptr for an absent one, so this check also
  // guards the dereference below.
  ASSERT_NE(identity.find("evm_address"), nullptr);
  EXPECT_TRUE(identity.find("evm_address")->is_null());
}

TEST(E2eChain, WithoutAnActiveAgentTheGatewayStartsUnboundAndALookupFailureIsFatal) {
  json::Value world = example_world("native");
  json::Array storage;
  for (const json::Value& e : world.find("storage")->as_array()) {
    if (e.find("item")->as_string() != "Agent.ActiveAgentByOwner") storage.push_back(e);
  }
  world.set("storage", json::Value(std::move(storage)));
  FakeNode node(world);
  ASSERT_TRUE(node.ok());
  {
    // The inner scope drops the first gateway and its sandbox before the fault is set, so only the
    // second start meets it.
    Sandbox sandbox;
    auto p = sandbox.start(chain_launch(kNative, node.ws_url()));
    ASSERT_TRUE(p);
    const std::uint16_t port = p->wait_for_listen_port();
    ASSERT_NE(port, 0) << p->out() << p->err();
    EXPECT_TRUE(has_line(*p, "event=standalone.agent_id.unbound"));
    // Being unbound is not fatal: the agent route answers 409, while the identity route still
    // works and shows a placeholder id.
    EXPECT_EQ(call(port, "/v1/agents/7").status, 409);
    EXPECT_TRUE(call(port, "/v1/identity").body.find(R"("bound":false,"bound_agent_id":"__unbound__")") !=
                std::string::npos);
  }
  // The entry is still missing, but now reading it fails. A missing entry means no agent; a failed
  // read tells nothing, so start-up must end.
  node.post("/control/faults",
            json::Value(json::Object{{"storage", json::Value(json::Array{json::Value("Agent.ActiveAgentByOwner")})}}));
  Sandbox sandbox;
  expect_fatal_start(sandbox, chain_launch(kNative, node.ws_url()),
                     "Error: resolve agent_id from chain: chain read failed: fetch ActiveAgentByOwner: "
                     "state_getStorage: JSON-RPC error 4003: Client error: fakenode storage fault on "
                     "Agent.ActiveAgentByOwner\n\nCaused by:\n"
                     "    0: state_getStorage\n"
                     "    1: JSON-RPC error 4003: Client error: fakenode storage fault on Agent.ActiveAgentByOwner\n");
}

// The bound id is compared with the path's, the query's and the body's byte
// for byte: "07" is refused although the chain would read it as agent 7. A
// configured "07" binds the chain's own form "7", so the gateway acts for the
// agent it reads, and a request naming "07" is still refused.
TEST(E2eChain, ReadRoutesAnswerFromTheChainAndAgentIdsCompareByteForByte) {
  FakeNode node(example_world("frontier"));
  ASSERT_TRUE(node.ok());
  struct Case {
    const char* agent_id;  // bound with --agent-id
    const char* target;
    int status;
    const char* contains;
  };
  // The body only has to contain the given text. The owner is in mixed case, unlike the lower-case
  // address in kFrontier. The (9,9) case needs the x delimiter because its text holds a bracket
  // followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {"7", "/v1/agents/7", 200, R"({"agent_id":"7","owner":"0x8E3d9AbecD56A718E1511C91E59E5453A1f6Edc5",)"},
      {"7", "/v1/agents/07", 400,
       R"({"code":"INVALID_PAYLOAD","message":"this gateway instance is bound to one agent (`7`); path id `07` does not match"})"},
      {"7", "/v1/agents/007/state", 400,
       R"({"code":"INVALID_PAYLOAD","message":"this gateway instance is bound to one agent (`7`); path id `007` does not match"})"},
      {"7", "/v1/snapshots/+7", 400,
       R"({"code":"INVALID_PAYLOAD","message":"this gateway instance is bound to one agent (`7`); path id `+7` does not match"})"},
      {"7", "/v1/snapshots/7", 200, R"("terrain_cn":"信带","terrain_en":"Plain",)"},
      {"7", "/v1/messages/recent?agent_id=7&limit=1", 200, R"("content":"bye")"},
      {"7", "/v1/messages/recent?agent_id=07&limit=1", 400,
       R"({"code":"INVALID_PAYLOAD","message":"query agent_id `07` does not match bound gateway agent `7`"})"},
      {"7", "/v1/cells/4/4", 200, R"("structure":{"kind":"StructureKind::Wall",)"},
      {"7", "/v1/cells/9/9", 502, R"x({"code":"CHAIN_READ_FAILED","message":"chain read failed: cell not found at (9,9)"})x"},
      {"7", "/v1/epoch", 200, "3"},
      {"7", "/v1/world/watch?x=3&y=4&radius=0", 200, R"("occupants":["count:2"],"debris_vorn":5.0)"},
      {"07", "/v1/agents/7", 200, R"({"agent_id":"7","owner":"0x8E3d9AbecD56A718E1511C91E59E5453A1f6Edc5",)"},
      {"07", "/v1/agents/07", 400,
       R"({"code":"INVALID_PAYLOAD","message":"this gateway instance is bound to one agent (`7`); path id `07` does not match"})"},
      {"07", "/v1/messages/recent?agent_id=7&limit=1", 200, R"("content":"bye")"},
      {"07", "/v1/messages/recent?agent_id=07&limit=1", 400,
       R"({"code":"INVALID_PAYLOAD","message":"query agent_id `07` does not match bound gateway agent `7`"})"},
      {"99", "/v1/agents/99", 404, R"("code":"AGENT_NOT_FOUND")"},
  };
  struct Validation {
    const char* agent_id;  // bound
    const char* body_agent_id;
    int status;
    const char* body;
  };
  const Validation validations[] = {
      {"7", "7", 200, R"({"valid":true,"code":null,"reason":null})"},
      {"7", "07", 400,
       R"({"code":"INVALID_PAYLOAD","message":"request agent_id `07` does not match bound gateway agent `7`"})"},
      {"07", "7", 200, R"({"valid":true,"code":null,"reason":null})"},
      {"07", "07", 400,
       R"({"code":"INVALID_PAYLOAD","message":"request agent_id `07` does not match bound gateway agent `7`"})"},
  };
  // The order matters, since all three gateways share one node: the "07" round moves agent 7 to
  // (4,4), and the "7" round before it reads the world unmoved.
  for (const char* bound : {"7", "07", "99"}) {
    SCOPED_TRACE(std::string("bound ") + bound);
    Sandbox sandbox;
    Launch launch = chain_launch(kFrontier, node.ws_url());
    launch.args.insert(launch.args.end(), {"--agent-id", bound});
    // An older memory file named by the id as configured is copied to the
    // namespace's name: "07" too, although the gateway binds "7".
    const fs::path legacy = sandbox.memory_dir() / (hex_of(bound) + ".jsonl");
    write_file(legacy, "{\"legacy\":true}\n");
    auto p = sandbox.start(std::move(launch));
    ASSERT_TRUE(p);
    const std::uint16_t port = p->wait_for_listen_port();
    ASSERT_NE(port, 0) << p->out() << p->err();
    const std::string ns = std::string("vorn-local:") + kFrontier.evm_address + ":mirk-world-box";
    EXPECT_TRUE(read_file(sandbox.memory_dir() / (hex_of(ns) + ".jsonl")).starts_with("{\"legacy\":true}\n"));
    for (const Case& c : cases) {
      // The string_view makes this compare text; two const char pointers would compare addresses.
      if (std::string_view(c.agent_id) != bound) continue;
      SCOPED_TRACE(c.target);
      const HttpResponse r = call(port, c.target);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
    }
    for (const Validation& v : validations) {
      if (std::string_view(v.agent_id) != bound) continue;
      SCOPED_TRACE(std::string("validate ") + v.body_agent_id);
      const HttpResponse r = post_admin(port, "/v1/actions/validate",
                                        std::string(R"({"agent_id":")") + v.body_agent_id +
                                            R"(","action":"broadcast","payload":{"content":"hi"}})");
      EXPECT_EQ(r.status, v.status) << r.body;
      EXPECT_EQ(r.body, v.body);
    }
    if (std::string_view(bound) != "07") continue;
    // It acts for the agent it reads; the path's "07" is still another text.
    const char* move = R"({"agent_id":"7","action":"move","payload":{"direction":"e"}})";
    // The body names "7" correctly, so the path alone causes the refusal.
    const HttpResponse refused = post_admin(port, "/v1/agents/07/submit", move);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.body,
              R"({"code":"INVALID_PAYLOAD","message":"this gateway instance is bound to one agent (`7`); path id `07` does not match"})");
    const HttpResponse moved = post_admin(port, "/v1/agents/7/submit", move);
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_NE(moved.body.find(R"("accepted":true)"), std::string::npos) << moved.body;
    // Read once without polling, so the move must already be visible when the submit is answered.
    EXPECT_NE(call(port, "/v1/agents/7").body.find(R"("position":{"x":4,"y":4})"), std::string::npos);
  }
}

TEST(E2eChain, AContextRadiusBeyondTheSigned32BitRangeIsRefusedAtStartUp) {
  Sandbox sandbox;
  // No test node is started, so the radius has to be refused before any dialling. 4294967295 is
  // 2^32 - 1: it fits an unsigned 32-bit number but exceeds the signed limit of 2^31 - 1.
  Launch launch = chain_launch(kNative, "ws://127.0.0.1:9");
  launch.args.insert(launch.args.end(), {"--context-radius", "4294967295"});
  expect_fatal_start(sandbox, std::move(launch), "Error: context_radius must be between 0 and 2147483647, got 4294967295\n");
}

}  // namespace
}  // namespace vorn::e2e
