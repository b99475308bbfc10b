// The HTTP layer's plain-text rejections of bodies, paths and queries, and the
// readers of the request records.
#include <string>

#include <gtest/gtest.h>

#include "gateway/requests.hpp"
#include "gateway_fixture.hpp"

namespace vorn::gateway::testing {
namespace {

// Checks how the gateway answers input it cannot read. Mode switch and validate bodies, path
// parameters and query strings go through whole requests, while the autopilot, macro, faucet and
// register bodies are handed to their readers directly. In the first group kParse leads the 400
// answers and kData the 422 ones. Order matters as much as wording: the content type is judged
// before the body, and the body or query before the guards, so tests leave out the admin header or
// use an unbound gateway to show which step answered.
const std::string kParse = "Failed to parse the request body as JSON: ";
const std::string kData = "Failed to deserialize the JSON body into the target type: ";

// Builds the request by hand so that a test can choose the content type; with nullopt no such
// header is added at all, which is a case of its own.
http::Request post(const char* target, std::optional<const char*> content_type, std::string body) {
  http::Request req;
  req.method = "POST";
  req.target = target;
  if (content_type) req.headers.add("Content-Type", *content_type);
  req.body = std::move(body);
  return req;
}

TEST(BodyRejection, ContentTypeDecidesFirst) {
  Gateway gw(Options().unbound());
  const std::string unsupported = "Expected request with `Content-Type: application/json`";
  // No header, another type, a longer name, junk after the type and a bare word are all refused
  // alike, so a match on the start of the value would not be enough.
  for (std::optional<const char*> type : {std::optional<const char*>{}, std::optional<const char*>{"text/plain"},
                                          std::optional<const char*>{"application/jsonx"},
                                          std::optional<const char*>{"application/json garbage"},
                                          std::optional<const char*>{"json"}}) {
    // Neither the admin guard nor the bound-agent check is reached.
    EXPECT_TEXT_ANSWER(gw.call(post("/v1/mode/switch", type, R"({"mode":"client"})")), 415, unsupported);
    // The body is not JSON either, yet the answer is 415 and not a parse error, because the type
    // is judged first.
    EXPECT_TEXT_ANSWER(gw.call(post("/v1/actions/validate", type, "not json")), 415, unsupported);
  }
  // Parameters, letter case and a +json suffix do not matter.
  for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/problem+json"}) {
    auto req = post("/v1/mode/switch", type, R"({"mode":"client"})");
    // Gets the request past the admin guard, so that 200 shows the whole route ran.
    req.headers.add("x-vorn-local-agent", "1");
    EXPECT_EQ(gw.call(std::move(req)).status, 200) << type;
  }
}

TEST(BodyRejection, SizeAndTransport) {
  Gateway gw;
  auto big = post("/v1/mode/switch", "application/json", "");
  // The status is set by hand in place of a real oversized upload. The empty body would give an
  // EOF parse error if it were read, so 413 shows the status is looked at first.
  big.body_status = http::BodyStatus::TooLarge;
  EXPECT_TEXT_ANSWER(gw.call(std::move(big)), 413, "Failed to buffer the request body: length limit exceeded");
  auto broken = post("/v1/actions/validate", "application/json", "");
  broken.body_status = http::BodyStatus::Failed;
  // The transport's own words end up in the answer after the fixed lead.
  broken.body_error = "connection reset";
  EXPECT_TEXT_ANSWER(gw.call(std::move(broken)), 400, "Failed to buffer the request body: connection reset");
}

// One body and its expected outcome; text holds the whole answer, lead included, and is not looked
// at when status is 200.
struct BodyCase {
  const char* body;
  int status;  // 200: accepted
  std::string text;
};

class ModeSwitchBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ModeSwitchBodies, ClassedAs400Or422) {
  const BodyCase& c = GetParam();
  Gateway gw;
  // Without the admin header: a body that is read gets 401, one that is not gets its rejection.
  auto res = gw.call(post("/v1/mode/switch", "application/json", c.body));
  if (c.status == 200) {
    EXPECT_EQ(res.status, 401) << c.body;
    return;
  }
  EXPECT_TEXT_ANSWER(res, c.status, c.text);
  // A switch would have raised the epoch to 1, so 0 shows the rejected body changed nothing.
  EXPECT_EQ(gw.core().read_mode().mode_epoch, 0u);
}

// Columns count from 1 and point at where reading stopped: in {"mode":"Gateway"} the value fills
// columns 9 to 17, so the unknown variant is reported at 17, its closing quote. A second mode key
// is reported at the end of the key, column 23. A number or null for the mode is a 400, unlike an
// unknown name, which is a 422. The record may also come as an array of its fields, and the
// variant as an object with a null value. Unknown fields and words after the closing brace are let
// through, but an extra array element is not.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeSwitchBodies,
    ::testing::Values(
        BodyCase{R"({"mode":"Gateway"})", 422,
                 kData + "mode: unknown variant `Gateway`, expected `client` or `gateway` at line 1 column 17"},
        BodyCase{R"({"mode":"auto"})", 422,
                 kData + "mode: unknown variant `auto`, expected `client` or `gateway` at line 1 column 14"},
        BodyCase{R"({"mode":1})", 400, kParse + "mode: expected value at line 1 column 9"},
        BodyCase{R"({"mode":null})", 400, kParse + "mode: expected value at line 1 column 9"},
        BodyCase{"{}", 422, kData + "missing field `mode` at line 1 column 2"},
        BodyCase{"[]", 422, kData + "invalid length 0, expected struct ModeSwitchRequest with 1 element at line 1 column 2"},
        BodyCase{R"({"mode":"client","mode":"client"})", 422, kData + "duplicate field `mode` at line 1 column 23"},
        BodyCase{R"(["client","x"])", 400, kParse + "trailing characters at line 1 column 11"},
        BodyCase{"", 400, kParse + "EOF while parsing a value at line 1 column 0"},
        BodyCase{"{", 400, kParse + "EOF while parsing an object at line 1 column 1"},
        BodyCase{R"("client")", 422,
                 kData + "invalid type: string \"client\", expected struct ModeSwitchRequest at line 1 column 8"},
        BodyCase{R"({"mode":"client","extra":[1,{"a":null}]})", 200, ""},
        BodyCase{R"({"mode":"client"} trailing words)", 200, ""}, BodyCase{R"(["gateway"])", 200, ""},
        BodyCase{R"({"mode":{"gateway":null}})", 200, ""}));

TEST(BodyRejection, AcceptedBodiesSwitch) {
  Gateway gw;
  auto req = post("/v1/mode/switch", "application/json", R"({"mode":"client"} trailing words)");
  req.headers.add("x-vorn-local-agent", "1");
  EXPECT_EQ(gw.call(std::move(req)).status, 200);
  // The epoch went from 0 to 1, so the words after the object did not stop the switch.
  EXPECT_EQ(gw.core().read_mode(), (model::ModeRead{model::Mode::Client, 1}));
}

TEST(BodyRejection, ActionRequestBodies) {
  Gateway gw;
  // The array form is read by position and takes up to four elements; the fifth, at column 41,
  // counts as trailing characters and so gives 400. Too few elements or a missing agent_id is a
  // 422. The space before the 5 in the first case moves its column from 13 to 14.
  const BodyCase cases[] = {
      {R"({"agent_id": 5, "action": "move"})", 422,
       kData + "agent_id: invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"agent_id":1,"action":"move","payload":{}})", 422,
       kData + "agent_id: invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"(["1","move",{"direction":"north"},"why",5])", 400, kParse + "trailing characters at line 1 column 41"},
      {R"(["1"])", 422, kData + "invalid length 1, expected struct ActionRequest with 4 elements at line 1 column 5"},
      {R"({"action":"move"})", 422, kData + "missing field `agent_id` at line 1 column 17"},
  };
  for (const BodyCase& c : cases) {
    EXPECT_TEXT_ANSWER(gw.call(post("/v1/actions/validate", "application/json", c.body)), c.status, c.text);
  }
}

TEST(BodyReaders, NestingLimitOnKeptValuesOnly) {
  Gateway gw;
  // With the outer object, 127 arrays make 128 levels. The brackets are balanced, so depth is the
  // only thing wrong.
  std::string deep_payload = R"({"agent_id":"1","action":"move","payload":)" + std::string(127, '[') +
                             std::string(127, ']') + "}";
  auto res = gw.call(post("/v1/actions/validate", "application/json", deep_payload));
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("recursion limit exceeded"), std::string::npos) << res.body;

  // The 500 levels sit in a field the record does not have. It is skipped, not kept, so the limit
  // does not apply and the action is validated as usual.
  std::string deep_extra = R"({"agent_id":"1","action":"move","payload":{"direction":"north"},"x":)" +
                           std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_JSON_ANSWER(gw.call(post("/v1/actions/validate", "application/json", deep_extra)), 200,
                     R"({"valid":true,"code":null,"reason":null})");
}

// ---- the other body records ------------------------------------------------

template <class T>
json::Result<T> read_text(json::Result<T> (*read)(json::Reader&), std::string_view text) {
  // Runs one reader on bare text with no gateway around it, so errors come without the kParse or
  // kData lead.
  json::Reader r(text, json::ReaderOptions{.canonical_integers = true});
  return read(r);
}

TEST(BodyReaders, AutopilotStartDefaultsAndFaults) {
  // All three fields have defaults, so an array with no elements is as good as an empty object;
  // the mode switch record, whose field is required, refuses both.
  for (const char* body : {"{}", "[]"}) {
    auto got = read_text(&read_autopilot_start_request, body);
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(*got, (AutopilotStartRequest{"default_npc", 1200, false}));
  }
  auto full = read_text(&read_autopilot_start_request, R"({"policy":"harvest","tick_interval_ms":50,"use_fsm_allowed":true})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (AutopilotStartRequest{"harvest", 50, true}));
  struct Fault {
    const char* body;
    const char* text;
  };
  // A null is a fault and does not stand for the default; only leaving the field out does.
  for (const Fault& f : {Fault{R"({"tick_interval_ms":-1})", "tick_interval_ms: invalid value: integer `-1`, expected u64"},
                         Fault{R"({"tick_interval_ms":1.5})", "tick_interval_ms: invalid type: floating point `1.5`, expected u64"},
                         Fault{R"({"tick_interval_ms":"100"})", "tick_interval_ms: invalid type: string \"100\", expected u64"},
                         Fault{R"({"tick_interval_ms":null})", "tick_interval_ms: invalid type: null, expected u64"},
                         Fault{R"({"use_fsm_allowed":1})", "use_fsm_allowed: invalid type: integer `1`, expected a boolean"}}) {
    auto got = read_text(&read_autopilot_start_request, f.body);
    ASSERT_FALSE(got) << f.body;
    EXPECT_TRUE(got.error().is_data()) << f.body;
    // Compares just the start, since the message goes on to give the line and column.
    EXPECT_EQ(got.error().message_with_path().substr(0, std::string_view(f.text).size()), f.text);
  }
}

TEST(BodyReaders, MacroRunStepsAndDefaults) {
  auto empty = read_text(&read_macro_run_request, "{}");
  ASSERT_TRUE(empty);
  // No steps at all is readable; the reader does not insist on any.
  EXPECT_EQ(*empty, (MacroRunRequest{"sequence", {}, 0, false}));

  // The two steps use the two forms, an object and an array of action then payload.
  auto steps = read_text(&read_macro_run_request,
                         R"({"kind":"loop","steps":[{"action":"move","payload":null},["harvest",{"n":1.50}]]})");
  ASSERT_TRUE(steps);
  EXPECT_EQ(steps->kind, "loop");
  ASSERT_EQ(steps->steps.size(), 2u);
  // An explicit null is kept as the payload, while a step with no payload key is a fault, as the
  // table below shows.
  EXPECT_EQ(steps->steps[0], (MacroStep{"move", json::Value()}));
  // The number keeps its text: 1.50 is not shortened to 1.5.
  EXPECT_EQ(json::to_compact(steps->steps[1].payload), R"({"n":1.50})");

  struct Fault {
    const char* body;
    const char* text;
    bool data;
  };
  // The path in front of the message names the step and, where one is at fault, the field,
  // counting steps from 0. The trailing comma is broken JSON and not a misfit with the record,
  // which is why its data flag alone is false.
  for (const Fault& f : {Fault{R"({"steps":null})", "steps: invalid type: null, expected a sequence", true},
                         Fault{R"({"steps":[{"action":"move"}]})", "steps[0]: missing field `payload`", true},
                         Fault{R"({"steps":[{"action":"a","payload":1},{"action":2,"payload":1}]})",
                               "steps[1].action: invalid type: integer `2`, expected a string", true},
                         Fault{R"({"steps":[["move"]]})", "steps[0]: invalid length 1, expected struct MacroStep with 2 elements", true},
                         Fault{R"({"steps":[5]})", "steps[0]: invalid type: integer `5`, expected struct MacroStep", true},
                         Fault{R"({"steps":[{"action":"a","payload":1},]})", "steps: trailing comma", false}}) {
    auto got = read_text(&read_macro_run_request, f.body);
    ASSERT_FALSE(got) << f.body;
    EXPECT_EQ(got.error().is_data(), f.data) << f.body;
    EXPECT_EQ(got.error().message_with_path().substr(0, std::string_view(f.text).size()), f.text) << f.body;
  }
}

TEST(BodyReaders, FaucetClaimAddress) {
  auto got = read_text(&read_faucet_claim_body, R"({"address":" 0xabc "})");
  ASSERT_TRUE(got);
  // The reader does not trim; the spaces reach whoever uses the address.
  EXPECT_EQ(got->address, " 0xabc ");
  auto missing = read_text(&read_faucet_claim_body, "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message_with_path(), "missing field `address` at line 1 column 2");
  auto null = read_text(&read_faucet_claim_body, R"({"address":null})");
  ASSERT_FALSE(null);
  // 46 is the length of the expected text, which leaves out the position that follows it.
  EXPECT_EQ(null.error().message_with_path().substr(0, 46), "address: invalid type: null, expected a string");
}

TEST(BodyReaders, RegisterBodyIsOptional) {
  // Two layers come back: the outer one says whether reading worked, the inner one whether there
  // was a body. An empty body is a success with no record.
  auto none = read_register_body("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Here a record is present but has no name, and null counts the same as leaving the name out.
  for (const char* body : {"{}", "[]", R"({"agent_name":null})", "[null]", " {} \n"}) {
    auto got = read_register_body(body);
    ASSERT_TRUE(got) << body;
    ASSERT_TRUE(*got);
    EXPECT_FALSE((*got)->agent_name);
  }
  auto named = read_register_body(R"({"agent_name":"Ilo"})");
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->agent_name, "Ilo");
  struct Fault {
    const char* body;
    const char* message;
  };
  // One space is not an empty body: it is parsed and fails at the end of input. Unlike the mode
  // switch body, this one may not be followed by other words, though white space is fine.
  for (const Fault& f : {Fault{" ", "invalid register JSON body: EOF while parsing a value at line 1 column 1"},
                         Fault{"null", "invalid register JSON body: invalid type: null, expected struct RegisterAgentBody at line 1 column 4"},
                         Fault{"{} x", "invalid register JSON body: trailing characters at line 1 column 4"},
                         Fault{R"({"agent_name":5})",
                               "invalid register JSON body: invalid type: integer `5`, expected a string at line 1 column 15"}}) {
    auto got = read_register_body(f.body);
    ASSERT_FALSE(got) << f.body;
    // Misfits with the record are 400 here too, not 422, and come as a coded error with no kParse
    // or kData lead.
    EXPECT_EQ(got.error(), ApiError(400, ErrorCode::InvalidPayload, f.message));
  }
}

// ---- path parameters and query strings ---------------------------------

TEST(PathRejection, UnreadableParameters) {
  Gateway gw;
  // Coordinates must be whole numbers of 32 signed bits: 2147483648 is one above the largest and
  // -2147483649 one below the smallest. %FF and %C3%28 decode to bytes that are not valid UTF-8.
  for (const char* target : {"/v1/cells/a/1", "/v1/cells/3.5/4", "/v1/cells/2147483648/0", "/v1/cells/1/-2147483649",
                             "/v1/agents/%FF", "/v1/meta/knowledge/wiki/%C3%28"}) {
    auto res = gw.get(target);
    EXPECT_EQ(res.status, 400) << target;
    // Finding the text at position 0 makes this a test of how the body starts; the rest of the
    // message is left open.
    EXPECT_EQ(res.body.rfind("Invalid URL: ", 0), 0u) << res.body;
    EXPECT_EQ(content_type(res), "text/plain; charset=utf-8");
  }
}

// A request target and the end of its answer; the test puts the fixed lead in front of the fault.
struct QueryCase {
  const char* target;
  const char* fault;
};

class QueryRejection : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryRejection, AnsweredBeforeAnyGuard) {
  // Unbound: every one of these would otherwise be refused by its guard.
  Gateway gw(Options().unbound());
  EXPECT_TEXT_ANSWER(gw.get(GetParam().target), 400,
                     std::string("Failed to deserialize query string: ") + GetParam().fault);
}

// The numbers lie just outside their types or well beyond them: 4294967296 is one above the
// largest 32-bit radius, 18446744073709551616 one above the largest 64-bit limit. A minus sign on
// an unsigned value is an invalid digit, not a number too small. The plus in limit=+5 stands for a
// space in a query string, so the reader gets a space and a 5. A key given twice is refused even
// when both values agree.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryRejection,
    ::testing::Values(QueryCase{"/v1/world/watch", "missing field `x`"},
                      QueryCase{"/v1/world/watch?x=1&y=2", "missing field `radius`"},
                      QueryCase{"/v1/world/watch?x=1&y=2&radius=-1", "invalid digit found in string"},
                      QueryCase{"/v1/world/watch?x=3000000000&y=0&radius=1", "number too large to fit in target type"},
                      QueryCase{"/v1/world/watch?x=-3000000000&y=0&radius=1", "number too small to fit in target type"},
                      QueryCase{"/v1/world/watch?x=1&x=2&y=2&radius=1", "duplicate field `x`"},
                      QueryCase{"/v1/world/watch?x=1&y=2&radius=4294967296", "number too large to fit in target type"},
                      QueryCase{"/v1/agents/1/memory/turns?limit=abc", "invalid digit found in string"},
                      QueryCase{"/v1/agents/1/memory/turns?limit=", "cannot parse integer from empty string"},
                      QueryCase{"/v1/agents/1/memory/turns?limit=1&limit=2", "duplicate field `limit`"},
                      QueryCase{"/v1/agents/1/memory/turns?cursor=-1", "invalid digit found in string"},
                      QueryCase{"/v1/agents/1/memory/recent?limit=+5", "invalid digit found in string"},
                      QueryCase{"/v1/agents/1/memory/recent?limit=18446744073709551616",
                                "number too large to fit in target type"},
                      QueryCase{"/v1/messages/recent?limit=-1", "invalid digit found in string"},
                      QueryCase{"/v1/messages/recent?agent_id=1&agent_id=1", "duplicate field `agent_id`"}));

TEST(QueryReading, OtherKeysAreIgnored) {
  Gateway gw;
  // Keys are matched by case, so LIMIT is just another unknown key and the limit stays at its
  // default of 50.
  auto res = gw.get("/v1/agents/1/memory/turns?foo=bar&LIMIT=3");
  EXPECT_JSON_ANSWER(res, 200, R"({"agent_id":"1","cursor":0,"limit":50,"total":0,"turns":[]})");
  // An encoded plus does arrive as a plus, and a number may start with one, so this reads as 5.
  EXPECT_EQ(gw.get("/v1/agents/1/memory/turns?limit=%2B5").body,
            R"({"agent_id":"1","cursor":0,"limit":5,"total":0,"turns":[]})");
}

}  // namespace
}  // namespace vorn::gateway::testing
