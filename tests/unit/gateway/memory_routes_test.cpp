// The memory routes over the gateway's own namespace.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gateway_fixture.hpp"
#include "memory/turn_record.hpp"

namespace vorn::gateway::testing {
namespace {

namespace fs = std::filesystem;

// Checks what the turns, recent and delete routes do with an agent's memory by putting records
// straight into the gateway's store and comparing the answers over HTTP. A record carries its
// number as detail.n, so turn_numbers can tell from a response body which records were picked and
// in what order. The routes are expected to see only the records under kNamespace, whatever else
// the store holds. An append may hand back work to run, and only the delete test that looks at
// files on disk runs it.
memory::TurnRecord record(std::uint64_t i, bool with_extras = true) {
  memory::TurnRecord r;
  r.ts = 1.5;
  r.op = "submit";
  r.detail = json::Value(json::Object{{"n", json::Value(static_cast<unsigned long long>(i))}});
  if (with_extras) {
    r.mode_epoch = i;
    r.diff = json::Value(json::Object{{"hp", json::Value(-1)}});
  }
  return r;
}

// Numbers start again at 0 on each call, so two fills of one namespace leave repeated numbers. The
// work an append may return is dropped here.
void fill(Gateway& gw, std::uint64_t n, std::string_view ns = kNamespace) {
  for (std::uint64_t i = 0; i < n; ++i) gw.memory().append_turn_in_memory(ns, record(i));
}

// A body that is not JSON gives an empty list, but a body that parses must hold the list and a
// detail.n in each entry, because those lookups are dereferenced unchecked.
std::vector<std::uint64_t> turn_numbers(const std::string& body, std::string_view list = "turns") {
  std::vector<std::uint64_t> out;
  auto v = json::parse(body);
  if (!v) return out;
  for (const auto& t : v->find(list)->as_array()) out.push_back(*t.find("detail")->find("n")->as_u64());
  return out;
}

TEST(MemoryRoutes, EmptyMemoryDefaults) {
  Gateway gw;
  EXPECT_JSON_ANSWER(gw.get("/v1/agents/1/memory/turns"), 200,
                     R"({"agent_id":"1","cursor":0,"limit":50,"total":0,"turns":[]})");
  EXPECT_JSON_ANSWER(gw.get("/v1/agents/1/memory/recent"), 200, R"({"count":0,"turns":[]})");
}

TEST(MemoryRoutes, TurnsPagesAndCaps) {
  Gateway gw;
  fill(gw, 10);
  // These three must stay out of the answers below, where the total remains 10.
  fill(gw, 3, "another-namespace");
  // Ten records from cursor 8 leave only 8 and 9, and the answer repeats the limit asked for, not
  // the number of turns returned.
  auto page = gw.get("/v1/agents/1/memory/turns?cursor=8&limit=5");
  EXPECT_TRUE(starts_with(page.body, R"({"agent_id":"1","cursor":8,"limit":5,"total":10,"turns":[)")) << page.body;
  EXPECT_EQ(turn_numbers(page.body), (std::vector<std::uint64_t>{8, 9}));
  EXPECT_JSON_ANSWER(gw.get("/v1/agents/1/memory/turns?cursor=9&limit=1"), 200,
                     R"({"agent_id":"1","cursor":9,"limit":1,"total":10,"turns":[)"
                     R"({"detail":{"n":9},"diff":{"hp":-1},"mode_epoch":9,"op":"submit","ts":1.5}]})");
  // A cursor equal to the total is an empty page, not an error.
  EXPECT_JSON_ANSWER(gw.get("/v1/agents/1/memory/turns?cursor=10"), 200,
                     R"({"agent_id":"1","cursor":10,"limit":50,"total":10,"turns":[]})");
  // The largest 64-bit value: an end computed as cursor plus limit would wrap round to a small
  // number.
  EXPECT_EQ(gw.get("/v1/agents/1/memory/turns?cursor=18446744073709551615").body,
            R"({"agent_id":"1","cursor":18446744073709551615,"limit":50,"total":10,"turns":[]})");
  // A limit of 0 is served as 1 but repeated as 0.
  auto zero = gw.get("/v1/agents/1/memory/turns?limit=0");
  EXPECT_EQ(turn_numbers(zero.body), (std::vector<std::uint64_t>{0}));
  EXPECT_NE(zero.body.find(R"("limit":0,)"), std::string::npos);

  fill(gw, 600);
  // The store now holds 10 + 600 = 610 records; the page stops at 500 although the answer still
  // says 1000.
  auto capped = gw.get("/v1/agents/1/memory/turns?limit=1000");
  EXPECT_EQ(turn_numbers(capped.body).size(), 500u);
  EXPECT_NE(capped.body.find(R"("limit":1000,"total":610,)"), std::string::npos);
}

TEST(MemoryRoutes, RecentSummariesNewestLast) {
  Gateway gw;
  // Without extras, the recent form writes null for diff and mode_epoch. Turn 0 shows up twice
  // because fill also starts at 0.
  gw.memory().append_turn_in_memory(kNamespace, record(0, false));
  fill(gw, 2);
  EXPECT_JSON_ANSWER(gw.get("/v1/agents/1/memory/recent"), 200,
                     R"({"count":3,"turns":[{"detail":{"n":0},"diff":null,"mode_epoch":null,"op":"submit","ts":1.5},)"
                     R"({"detail":{"n":0},"diff":{"hp":-1},"mode_epoch":0,"op":"submit","ts":1.5},)"
                     R"({"detail":{"n":1},"diff":{"hp":-1},"mode_epoch":1,"op":"submit","ts":1.5}]})");
  // The same record has no diff or mode_epoch key in its full form.
  auto first = gw.get("/v1/agents/1/memory/turns?limit=1");
  EXPECT_NE(first.body.find(R"("turns":[{"detail":{"n":0},"op":"submit","ts":1.5}])"), std::string::npos) << first.body;

  Gateway many;
  fill(many, 70);
  // Zero again counts as one, and here that one is the newest record, 69, not the oldest.
  EXPECT_EQ(turn_numbers(many.get("/v1/agents/1/memory/recent?limit=0").body), (std::vector<std::uint64_t>{69}));
  auto hundred = turn_numbers(many.get("/v1/agents/1/memory/recent?limit=100").body);
  // Capped at 64 of 70 records, so the first one kept is 70 - 64 = 6.
  ASSERT_EQ(hundred.size(), 64u);
  EXPECT_EQ(hundred.front(), 6u);
  EXPECT_EQ(hundred.back(), 69u);
  EXPECT_TRUE(starts_with(many.get("/v1/agents/1/memory/recent?limit=100").body, R"({"count":64,)"));
  EXPECT_EQ(turn_numbers(many.get("/v1/agents/1/memory/recent").body).size(), 16u);
}

TEST(MemoryRoutes, DeleteClearsOnlyOwnNamespaceAndFile) {
  // The process id keeps test processes running side by side out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("vorn-gw-mem-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    Gateway gw(Options().with_memory_dir(dir));
    // The returned work is run at once, so the files are there before the checks look for them.
    for (std::uint64_t i = 0; i < 3; ++i) {
      if (auto work = gw.memory().append_turn_in_memory(kNamespace, record(i))) work->run();
      if (auto work = gw.memory().append_turn_in_memory("other", record(i))) work->run();
    }
    const fs::path own = dir / (json::hex_lower(kNamespace) + ".jsonl");
    const fs::path other = dir / (json::hex_lower("other") + ".jsonl");
    ASSERT_TRUE(fs::exists(own));
    // The second round deletes memory that is already gone and must get the same answer.
    for (int round = 0; round < 2; ++round) {
      EXPECT_JSON_ANSWER(gw.del("/v1/agents/1/memory"), 200, R"({"agent_id":"1","ok":true})");
    }
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(gw.get("/v1/agents/1/memory/recent").body, R"({"count":0,"turns":[]})");
    EXPECT_EQ(gw.memory().turns("other")->size(), 3u);
  }
  // The gateway has gone out of scope by now, so the folder is removed after its last user.
  fs::remove_all(dir);
}

TEST(MemoryRoutes, DeleteWhenTheFileCannotBeRemoved) {
  const fs::path dir = fs::temp_directory_path() / ("vorn-gw-mem-stuck-" + std::to_string(::getpid()));
  const fs::path own = dir / (json::hex_lower(kNamespace) + ".jsonl");
  // A non-empty folder in the file's place cannot be removed as a file.
  fs::create_directories(own / "inside");
  {
    Gateway gw(Options().with_memory_dir(dir));
    fill(gw, 2);
    // The failed removal does not reach the caller: the answer is still ok and the turns in memory
    // are gone.
    EXPECT_JSON_ANSWER(gw.del("/v1/agents/1/memory"), 200, R"({"agent_id":"1","ok":true})");
    EXPECT_FALSE(gw.memory().turns(kNamespace));
  }
  fs::remove_all(dir);
}

TEST(MemoryRoutes, GuardsLeaveMemoryUntouched) {
  Gateway gw;
  fill(gw, 2);
  const char* mismatch =
      R"({"code":"INVALID_PAYLOAD","message":"this gateway instance is bound to one agent (`1`); path id `2` does not match"})";
  EXPECT_JSON_ANSWER(gw.get("/v1/agents/2/memory/turns"), 400, mismatch);
  EXPECT_JSON_ANSWER(gw.get("/v1/agents/2/memory/recent"), 400, mismatch);
  EXPECT_JSON_ANSWER(gw.del("/v1/agents/2/memory"), 400, mismatch);
  // Still two records, so the refused delete for agent 2 cleared nothing.
  EXPECT_EQ(gw.memory().turns(kNamespace)->size(), 2u);

  Gateway unbound(Options().unbound());
  fill(unbound, 1);
  // All three requests, the delete included, have run by the time the loop checks the first
  // answer.
  for (auto res : {unbound.get("/v1/agents/1/memory/turns"), unbound.get("/v1/agents/1/memory/recent"),
                   unbound.del("/v1/agents/1/memory")}) {
    EXPECT_EQ(res.status, 409);
    EXPECT_TRUE(starts_with(res.body, R"({"code":"AGENT_UNBOUND","message":"no bound agent_id yet;)"));
  }
  EXPECT_EQ(unbound.memory().turns(kNamespace)->size(), 1u);
}

}  // namespace
}  // namespace vorn::gateway::testing
