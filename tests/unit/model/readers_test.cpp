/*
 * Pins down what the readers of request bodies and query strings accept, and the exact error for
 * what they refuse. An action request is read from JSON text, as an object or as an array by
 * position; watch and limit queries are read from key and value pairs that are already split and
 * decoded. Table rows give an input with the value or the error expected, so a change in wording
 * or reported column fails here just as a changed value does.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/outcome.hpp"
#include "model/snapshot.hpp"
#include "platform/json/json.hpp"

namespace vorn::model {
namespace {

// As an array the order is agent_id, action, payload, reason, and the last two may be missing. A
// missing payload and an explicit null both read as null, and a missing or null reason both read
// as no reason. An empty agent_id is accepted at this stage.
TEST(ActionRequestReader, AcceptedBodies) {
  struct Case {
    std::string text;
    const char* agent_id;
    const char* action;
    const char* payload;  // compact text of the payload held
    std::optional<std::string> reason;
  } cases[] = {
      {R"({"agent_id":"1","action":"move"})", "1", "move", "null", std::nullopt},
      {R"({"agent_id":"1","action":"move","payload":{},"reason":null})", "1", "move", "{}", std::nullopt},
      {R"({"reason":"why","payload":null,"action":"a","agent_id":""})", "", "a", "null", "why"},
      {R"(["1","move"])", "1", "move", "null", std::nullopt},
      {R"(["1","move",{"direction":"north"},"why"])", "1", "move", R"({"direction":"north"})", "why"},
      {R"(["1","move",7,null])", "1", "move", "7", std::nullopt},
      // Payload numbers keep their text; whole numbers are canonical.
      {R"({"agent_id":"1","action":"m","payload":[-0,1.50,1e3,100000000000000000000,-7,7]})", "1", "m",
       "[0,1.50,1e3,100000000000000000000,-7,7]", std::nullopt},
      // Other keys, of any case or content, are read through.
      {R"({"Agent_id":1,"agent_id":"1","agentId":[],"action":"m","extra":[1,{"a":null}]})", "1", "m", "null",
       std::nullopt},
      // Text after the first value is not examined.
      {R"({"agent_id":"1","action":"m"} trailing words)", "1", "m", "null", std::nullopt},
      {" \n\t{\"agent_id\":\"\xe4\xb8\xad\",\"action\":\"m\\u00e9\"}", "中", "mé", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = read_action_request(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // request that was read.
    ASSERT_TRUE(a) << c.text << ": " << a.error().message_with_path();
    EXPECT_EQ(a->agent_id, c.agent_id) << c.text;
    EXPECT_EQ(a->action, c.action) << c.text;
    EXPECT_EQ(json::to_compact(a->payload), c.payload) << c.text;
    EXPECT_EQ(a->reason, c.reason) << c.text;
  }
}

// Eof marks text that ends too early, Data well-formed JSON of the wrong shape, and Syntax
// malformed text, surplus array elements or nesting that is too deep. The column counts what has
// been consumed: in the agent_id row the digit 5 is the 14th character, and a missing field is
// reported at the closing brace.
TEST(ActionRequestReader, RefusedBodies) {
  using json::Category;
  // This prefix is 39 characters long, so the 127th bracket of the deepest row stands at column 39
  // + 127 = 166.
  const std::string payload_prefix = R"({"agent_id":"1","action":"m","payload":)";
  std::string deepest_path = "payload";
  // The refused array is the first element of the 126th one, hence 126 index steps after payload.
  for (int i = 0; i < 126; ++i) deepest_path += "[0]";
  struct Case {
    std::string text;
    std::string message;  // with its path
    Category category;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", Category::Eof},
      {"null", "invalid type: null, expected struct ActionRequest at line 1 column 4", Category::Data},
      {R"({"agent_id": 5, "action": "move"})",
       "agent_id: invalid type: integer `5`, expected a string at line 1 column 14", Category::Data},
      {R"({"action":"move"})", "missing field `agent_id` at line 1 column 17", Category::Data},
      {R"({"agent_id":"1"})", "missing field `action` at line 1 column 16", Category::Data},
      {R"({"agent_id":"1","agent_id":"2","action":"m"})", "duplicate field `agent_id` at line 1 column 26",
       Category::Data},
      {R"({"agent_id":"1","action":"m","reason":5})",
       "reason: invalid type: integer `5`, expected a string at line 1 column 39", Category::Data},
      {R"(["1"])", "invalid length 1, expected struct ActionRequest with 4 elements at line 1 column 5",
       Category::Data},
      {R"([])", "invalid length 0, expected struct ActionRequest with 4 elements at line 1 column 2", Category::Data},
      {R"(["1","move",{"direction":"north"},"why",5])", "trailing characters at line 1 column 41", Category::Syntax},
      {R"({"agent_id":"1","action":"m","payload":{"a":}})", "payload.a: expected value at line 1 column 45",
       Category::Syntax},
      {R"({"agent_id":"1","action":"m")", "EOF while parsing an object at line 1 column 28", Category::Eof},
      // The record is the first level: a payload may nest 126 deep, not 127.
      {payload_prefix + std::string(127, '[') + std::string(127, ']') + "}",
       deepest_path + ": recursion limit exceeded at line 1 column 166", Category::Syntax},
  };
  for (const auto& c : cases) {
    auto a = read_action_request(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().message_with_path(), c.message) << c.text;
    EXPECT_EQ(a.error().category, c.category) << c.text;
  }
  // The accepted side of the limit: 126 arrays inside the record make 127 levels.
  auto ok = read_action_request(payload_prefix + std::string(126, '[') + std::string(126, ']') + "}");
  EXPECT_TRUE(ok) << ok.error().message();
}

// The text overload turns -0 into 0, as the accepted bodies show. With a Reader built from the
// text alone the number keeps its sign, so the conversion depends on how the reader was set up and
// not on the record.
TEST(ActionRequestReader, ReaderOptionsComeFromTheCaller) {
  json::Reader plain(R"(["1","m",-0])");
  auto a = read_action_request(plain);
  ASSERT_TRUE(a);
  EXPECT_EQ(json::to_compact(a->payload), "-0");
}

// Keeps order and repeats, which the duplicate-key rows depend on.
QueryPairs pairs(std::initializer_list<std::pair<const char*, const char*>> items) {
  QueryPairs p;
  for (const auto& [k, v] : items) p.emplace_back(k, v);
  return p;
}

// Pairs are read in order and the first bad one ends the read: x=abc reports the digit even though
// a second x follows. Missing fields are looked for afterwards, in the order x, y, radius. Unknown
// keys are ignored, and X is not x.
TEST(QueryReaders, WatchQuery) {
  struct Case {
    QueryPairs in;
    std::optional<WatchQuery> want;
    // The text depends on where parsing stops: 99999999999x is already too large before its x is
    // reached, while 10abc in the limit table fails on the a. radius is unsigned, so a minus sign
    // counts as an invalid digit.
    const char* error;
  } cases[] = {
      {pairs({{"x", "-5"}, {"y", "3"}, {"radius", "2"}}), WatchQuery{-5, 3, 2}, ""},
      {pairs({{"radius", "0"}, {"y", "-2"}, {"x", "-1"}, {"other", "zzz"}, {"X", "9"}}), WatchQuery{-1, -2, 0}, ""},
      {pairs({{"x", "+7"}, {"y", "-0"}, {"radius", "+4294967295"}}), WatchQuery{7, 0, 4294967295u}, ""},
      {pairs({{"x", "2147483647"}, {"y", "-2147483648"}, {"radius", "0"}}), WatchQuery{2147483647, INT32_MIN, 0}, ""},
      {pairs({}), std::nullopt, "missing field `x`"},
      {pairs({{"x", "1"}, {"y", "2"}}), std::nullopt, "missing field `radius`"},
      {pairs({{"x", "1"}, {"radius", "2"}}), std::nullopt, "missing field `y`"},
      {pairs({{"x", "1"}, {"y", "2"}, {"radius", "-1"}}), std::nullopt, "invalid digit found in string"},
      {pairs({{"x", "1"}, {"x", "2"}, {"y", "2"}, {"radius", "1"}}), std::nullopt, "duplicate field `x`"},
      {pairs({{"x", "abc"}, {"x", "2"}}), std::nullopt, "invalid digit found in string"},
      {pairs({{"x", "1"}, {"y", ""}, {"radius", "1"}}), std::nullopt, "cannot parse integer from empty string"},
      {pairs({{"x", "3000000000"}, {"y", "0"}, {"radius", "1"}}), std::nullopt,
       "number too large to fit in target type"},
      {pairs({{"x", "-2147483649"}}), std::nullopt, "number too small to fit in target type"},
      {pairs({{"radius", "4294967296"}}), std::nullopt, "number too large to fit in target type"},
      // A "+" in the query string decodes to a space before it gets here.
      {pairs({{"x", " 5"}}), std::nullopt, "invalid digit found in string"},
      {pairs({{"x", "-"}}), std::nullopt, "invalid digit found in string"},
      {pairs({{"radius", "+"}}), std::nullopt, "invalid digit found in string"},
      {pairs({{"x", "1.0"}}), std::nullopt, "invalid digit found in string"},
      {pairs({{"radius", "99999999999x"}}), std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto q = read_watch_query(c.in);
    if (c.want) {
      ASSERT_TRUE(q) << q.error().text;
      EXPECT_EQ(*q, *c.want);
    } else {
      ASSERT_FALSE(q) << c.error;
      EXPECT_EQ(q.error().text, c.error);
    }
  }
}

// The limit is optional, so no pairs, or just unknown keys such as LIMIT, give the default query.
// The largest value is 2^64 - 1 = 18446744073709551615, and one more is refused.
TEST(QueryReaders, LimitQuery) {
  struct Case {
    QueryPairs in;
    std::optional<LimitQuery> want;
    const char* error;
  } cases[] = {
      {pairs({}), LimitQuery{}, ""},
      {pairs({{"foo", "bar"}, {"LIMIT", "3"}}), LimitQuery{}, ""},
      {pairs({{"limit", "+10"}}), LimitQuery{10}, ""},
      {pairs({{"limit", "18446744073709551615"}}), LimitQuery{18446744073709551615u}, ""},
      {pairs({{"limit", "10abc"}}), std::nullopt, "invalid digit found in string"},
      {pairs({{"limit", "18446744073709551616"}}), std::nullopt, "number too large to fit in target type"},
      {pairs({{"limit", ""}}), std::nullopt, "cannot parse integer from empty string"},
      {pairs({{"limit", "-1"}}), std::nullopt, "invalid digit found in string"},
      {pairs({{"limit", "1"}, {"limit", "2"}}), std::nullopt, "duplicate field `limit`"},
  };
  for (const auto& c : cases) {
    auto q = read_limit_query(c.in);
    if (c.want) {
      ASSERT_TRUE(q) << q.error().text;
      EXPECT_EQ(*q, *c.want);
    } else {
      ASSERT_FALSE(q) << c.error;
      EXPECT_EQ(q.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace vorn::model
