#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/extract.hpp"
#include "platform/http/url.hpp"

namespace {

using namespace vorn::http;

constexpr const char* kPlain = "text/plain; charset=utf-8";

void expect_plain(const Response& res, int status, std::string_view body) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(res.headers.get("Content-Type"), kPlain);
}

TEST(CollectBody, EachBodyStatusGivesItsAnswer) {
  Request req;
  req.body = "abc";
  auto ok = collect_body(req);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "abc");

  req.body.clear();
  req.body_status = BodyStatus::TooLarge;
  auto large = collect_body(req);
  ASSERT_FALSE(large.has_value());
  expect_plain(large.error(), 413, "Failed to buffer the request body: length limit exceeded");

  req.body_status = BodyStatus::Failed;
  req.body_error = "partial message";
  auto failed = collect_body(req);
  ASSERT_FALSE(failed.has_value());
  expect_plain(failed.error(), 400, "Failed to buffer the request body: partial message");
}

TEST(JsonBody, ContentTypeIsCheckedBeforeTheBody) {
  Request req;
  req.body_status = BodyStatus::TooLarge;
  auto r = json_body(req);
  ASSERT_FALSE(r.has_value());
  expect_plain(r.error(), 415, "Expected request with `Content-Type: application/json`");

  req.headers.add("CONTENT-TYPE", "application/json");
  r = json_body(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 413);

  req.body_status = BodyStatus::Complete;
  req.body = "{}";
  r = json_body(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "{}");
}

TEST(JsonBody, OnlyTheFirstContentTypeCounts) {
  Request req;
  req.headers.add("Content-Type", "text/plain");
  req.headers.add("Content-Type", "application/json");
  EXPECT_FALSE(json_body(req).has_value());
}

struct MediaCase {
  const char* value;
  bool json;
};

class ContentTypeTable : public ::testing::TestWithParam<MediaCase> {};

TEST_P(ContentTypeTable, Classifies) { EXPECT_EQ(is_json_content_type(GetParam().value), GetParam().json) << GetParam().value; }

INSTANTIATE_TEST_SUITE_P(
    MediaTypes, ContentTypeTable,
    ::testing::Values(MediaCase{"application/json", true}, MediaCase{"application/json; charset=utf-8", true},
                      MediaCase{"application/json;charset=\"utf-8\"", true}, MediaCase{"APPLICATION/JSON", true},
                      MediaCase{"Application/Problem+JSON", true}, MediaCase{"application/problem+json", true},
                      MediaCase{"application/vnd.api+json; v=1; q=\"a;b\"", true},
                      MediaCase{" application/json ", true}, MediaCase{"application/json;", true},
                      MediaCase{"", false}, MediaCase{"application", false}, MediaCase{"application/", false},
                      MediaCase{"/json", false}, MediaCase{"json", false}, MediaCase{"text/json", false},
                      MediaCase{"text/plain", false}, MediaCase{"application/jsonx", false},
                      MediaCase{"application/json-patch", false}, MediaCase{"application/x-www-form-urlencoded", false},
                      MediaCase{"multipart/form+json", false}, MediaCase{"application/json charset=utf-8", false},
                      MediaCase{"application/json; charset", false}, MediaCase{"application/json; charset=", false},
                      MediaCase{"application/json; charset=\"utf-8", false},
                      MediaCase{"application/json, text/plain", false}, MediaCase{"application /json", false}));

TEST(JsonBodyRejection, ClassesGiveTheirStatusAndPrefix) {
  expect_plain(json_body_rejection(JsonBodyFault::Data, "mode: unknown variant `Gateway`"), 422,
               "Failed to deserialize the JSON body into the target type: mode: unknown variant `Gateway`");
  expect_plain(json_body_rejection(JsonBodyFault::Syntax, "EOF while parsing a value at line 1 column 0"), 400,
               "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
}

struct FormCase {
  const char* query;
  FormPairs pairs;
};

class FormTable : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormTable, Decodes) { EXPECT_EQ(decode_form(GetParam().query), GetParam().pairs) << GetParam().query; }

const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Queries, FormTable,
    ::testing::Values(FormCase{"", {}}, FormCase{"&&", {}}, FormCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                      FormCase{"a&&b=", {{"a", ""}, {"b", ""}}}, FormCase{"=x", {{"", "x"}}},
                      FormCase{"a=1=2", {{"a", "1=2"}}}, FormCase{"a+b=c+d", {{"a b", "c d"}}},
                      FormCase{"limit=+5", {{"limit", " 5"}}}, FormCase{"limit=%2B5", {{"limit", "+5"}}},
                      FormCase{"%61=%62%3d", {{"a", "b="}}}, FormCase{"%zz=%", {{"%zz", "%"}}},
                      FormCase{"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
                      FormCase{"x=%F0%9F%98%80", {{"x", "\xF0\x9F\x98\x80"}}},
                      FormCase{"x=%FF", {{"x", kFffd}}}, FormCase{"x=%E2%82", {{"x", kFffd}}},
                      FormCase{"x=%E2%82z", {{"x", kFffd + "z"}}}, FormCase{"x=%C0%AF", {{"x", kFffd + kFffd}}},
                      FormCase{"x=%ED%A0%80", {{"x", kFffd + kFffd + kFffd}}},
                      FormCase{"x=%F4%90%80%80", {{"x", kFffd + kFffd + kFffd + kFffd}}},
                      FormCase{"%FF=1", {{kFffd, "1"}}}));

struct IntCase {
  const char* text;
  std::optional<long long> value;  // none: `fault`
  const char* fault;
};

void check_int(const IntCase& c, const auto& parsed) {
  if (c.value) {
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(static_cast<long long>(*parsed), *c.value) << c.text;
  } else {
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.fault) << c.text;
  }
}

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";
constexpr const char* kSmall = "number too small to fit in target type";

TEST(ParseInteger, Unsigned64) {
  for (const IntCase& c : std::vector<IntCase>{{"0", 0, ""},
                                               {"+5", 5, ""},
                                               {"007", 7, ""},
                                               {"", std::nullopt, kEmpty},
                                               {"+", std::nullopt, kDigit},
                                               {"-1", std::nullopt, kDigit},
                                               {"-0", std::nullopt, kDigit},
                                               {" 5", std::nullopt, kDigit},
                                               {"5 ", std::nullopt, kDigit},
                                               {"1e3", std::nullopt, kDigit},
                                               {"++1", std::nullopt, kDigit},
                                               {"18446744073709551616", std::nullopt, kLarge},
                                               {"99999999999999999999x", std::nullopt, kLarge},
                                               {"x99999999999999999999", std::nullopt, kDigit}}) {
    check_int(c, parse_u64(c.text));
  }
  auto max = parse_u64("18446744073709551615");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(*max, 18446744073709551615ULL);
}

TEST(ParseInteger, Unsigned32) {
  for (const IntCase& c : std::vector<IntCase>{{"4294967295", 4294967295LL, ""},
                                               {"4294967296", std::nullopt, kLarge},
                                               {"-1", std::nullopt, kDigit},
                                               {"", std::nullopt, kEmpty}}) {
    check_int(c, parse_u32(c.text));
  }
}

TEST(ParseInteger, Signed32) {
  for (const IntCase& c : std::vector<IntCase>{{"-3", -3, ""},
                                               {"+3", 3, ""},
                                               {"-0", 0, ""},
                                               {"2147483647", 2147483647LL, ""},
                                               {"-2147483648", -2147483648LL, ""},
                                               {"2147483648", std::nullopt, kLarge},
                                               {"3000000000", std::nullopt, kLarge},
                                               {"-2147483649", std::nullopt, kSmall},
                                               {"-", std::nullopt, kDigit},
                                               {"+-1", std::nullopt, kDigit},
                                               {"", std::nullopt, kEmpty}}) {
    check_int(c, parse_i32(c.text));
  }
}

// Records shaped like the gateway's query records.
struct Watch {
  std::int32_t x = 0, y = 0;
  std::uint32_t radius = 0;
};
struct Turns {
  std::optional<std::uint64_t> cursor, limit;
};
struct Messages {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> agent_id;
};

std::string read_watch(const char* q, Watch& w) {
  auto r = read_query(q, {{"x", &w.x}, {"y", &w.y}, {"radius", &w.radius}});
  return r ? "ok" : r.error();
}
std::string read_turns(const char* q, Turns& t) {
  auto r = read_query(q, {{"cursor", &t.cursor}, {"limit", &t.limit}});
  return r ? "ok" : r.error();
}

TEST(ReadQuery, WatchRecord) {
  struct C {
    const char* query;
    const char* outcome;
  };
  for (const C& c : std::vector<C>{{"", "missing field `x`"},
                                   {"x=1&y=2", "missing field `radius`"},
                                   {"y=2&radius=1", "missing field `x`"},
                                   {"x=1&y=2&radius=-1", kDigit},
                                   {"x=3000000000&y=0&radius=1", kLarge},
                                   {"x=1&x=2&y=1&radius=1", "duplicate field `x`"},
                                   // The first fault in pair order wins.
                                   {"x=a&x=1", kDigit},
                                   {"x=1&x=a", "duplicate field `x`"},
                                   {"X=1&y=2&radius=3", "missing field `x`"}}) {
    Watch w;
    EXPECT_EQ(read_watch(c.query, w), c.outcome) << c.query;
  }
  Watch w;
  ASSERT_EQ(read_watch("x=-1&y=-2&radius=0&other=zz", w), "ok");
  EXPECT_EQ(w.x, -1);
  EXPECT_EQ(w.y, -2);
  EXPECT_EQ(w.radius, 0u);
}

TEST(ReadQuery, OptionalFieldsAndIgnoredKeys) {
  Turns t;
  ASSERT_EQ(read_turns("foo=bar&LIMIT=3", t), "ok");
  EXPECT_FALSE(t.cursor.has_value());
  EXPECT_FALSE(t.limit.has_value());

  Turns t2;
  ASSERT_EQ(read_turns("limit=%2B5&cursor=0", t2), "ok");
  EXPECT_EQ(t2.limit, 5u);
  EXPECT_EQ(t2.cursor, 0u);

  for (const char* q : {"limit=+5", "limit=abc"}) {
    Turns t3;
    EXPECT_EQ(read_turns(q, t3), kDigit) << q;
  }
  Turns t4;
  EXPECT_EQ(read_turns("limit=", t4), kEmpty);
  Turns t5;
  EXPECT_EQ(read_turns("limit=1&limit=2", t5), "duplicate field `limit`");

  Messages m;
  auto r = read_query("agent_id=&limit=5", {{"limit", &m.limit}, {"agent_id", &m.agent_id}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(m.agent_id, std::string());
  EXPECT_EQ(m.limit, 5u);

  Messages m2;
  ASSERT_TRUE(read_query("agent_id=a+b%20c", {{"limit", &m2.limit}, {"agent_id", &m2.agent_id}}).has_value());
  EXPECT_EQ(m2.agent_id, "a b c");
}

TEST(ExtractQuery, RejectionIsPlainText) {
  Request req;
  req.target = "/v1/world/watch?x=1&y=2";
  Watch w;
  auto r = extract_query(req, {{"x", &w.x}, {"y", &w.y}, {"radius", &w.radius}});
  ASSERT_FALSE(r.has_value());
  expect_plain(r.error(), 400, "Failed to deserialize query string: missing field `radius`");

  req.target = "/v1/world/watch";
  r = extract_query(req, {{"x", &w.x}, {"y", &w.y}, {"radius", &w.radius}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().body, "Failed to deserialize query string: missing field `x`");

  // Only the first "?" splits; the rest belongs to the query.
  req.target = "/w?x=1&y=2&radius=3?";
  r = extract_query(req, {{"x", &w.x}, {"y", &w.y}, {"radius", &w.radius}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().body, "Failed to deserialize query string: invalid digit found in string");
}

TEST(RequestTarget, PathAndQuery) {
  struct C {
    const char* target;
    const char* path;
    const char* query;
  };
  for (const C& c : std::vector<C>{{"/a/b?c=d?e", "/a/b", "c=d?e"},
                                   {"/a", "/a", ""},
                                   {"/a?", "/a", ""},
                                   {"http://h:1/x/y?q=1", "/x/y", "q=1"},
                                   {"http://h:1", "/", ""},
                                   {"*", "*", ""}}) {
    Request req;
    req.target = c.target;
    EXPECT_EQ(req.path(), c.path) << c.target;
    EXPECT_EQ(req.query(), c.query) << c.target;
  }
}

TEST(HeaderMap, NamesIgnoreCaseAndKeepOrder) {
  HeaderMap h;
  h.add("X-Vorn-Local-Agent", "1");
  h.add("x-vorn-local-agent", "2");
  h.add("Host", "localhost");
  EXPECT_EQ(h.get("X-VORN-LOCAL-AGENT"), "1");
  EXPECT_FALSE(h.get("x-vorn-local").has_value());
  h.set("HOST", "127.0.0.1");
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.get("host"), "127.0.0.1");
  h.remove("x-vorn-local-agent");
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace

namespace {

TEST(UrlForLog, EverySecretFormIsHiddenAndTheRestStaysReadable) {
  struct Case {
    const char* url;
    const char* shown;
  };
  for (const Case& c : {
           // Ordinary URLs stay as they are, short or wordy path segments too.
           Case{"ws://127.0.0.1:9944", "ws://127.0.0.1:9944"},
           Case{"wss://node.example.org/ws/v3/rpc", "wss://node.example.org/ws/v3/rpc"},
           Case{"wss://node.example.org/ws/SeventeenLetters/abc123def456ghi",
                "wss://node.example.org/ws/SeventeenLetters/abc123def456ghi"},
           Case{"http://[::1]:8080/chains/spec.json", "http://[::1]:8080/chains/spec.json"},
           Case{"ws://localhost:9944/ws", "ws://localhost:9944/ws"},
           Case{"wss://rpc.example-node.io/rpc/v1", "wss://rpc.example-node.io/rpc/v1"},
           Case{"ws://[2001:db8:85a3:0:0:8a2e:370:7334]:9944/", "ws://[2001:db8:85a3:0:0:8a2e:370:7334]:9944/"},
           Case{"wss://abc123def456ghi.example.org/ws", "wss://abc123def456ghi.example.org/ws"},
           Case{"http://h/chains/spec.v2.json", "http://h/chains/spec.v2.json"},
           Case{"http://h/chain-specification.raw.json", "http://h/chain-specification.raw.json"},
           // User information: all before the last "@", whatever it holds.
           Case{"wss://user:secret@node.example.org/ws", "wss://***@node.example.org/ws"},
           Case{"wss://APIKEY@node.example.org", "wss://***@node.example.org"},
           Case{"wss://a:b@c@node.example.org:443/x", "wss://***@node.example.org:443/x"},
           Case{"wss://u:pa/ss@node.example.org/ws", "wss://***@node.example.org/ws"},
           Case{"ws://node.example.org/path@not-userinfo", "ws://***@not-userinfo"},
           // A "#" or "?" before the "@" may open the fragment or the query,
           // so what follows the "@" is not shown either.
           Case{"wss://u:pa#ss@node.example.org/ws", "wss://***"},
           Case{"wss://u:pa?ss@node.example.org/ws", "wss://***"},
           Case{"ws://node.example.org?k=a@b", "ws://***"},
           Case{"wss://node.example.org/ws?mail=a@b.example&key=K", "wss://***&key=***"},
           Case{"wss://node.example.org/#token=a@b", "wss://***"},
           // Without a scheme the text is read the same way.
           Case{"u:pw@127.0.0.1:9944", "***@127.0.0.1:9944"},
           Case{"u:p/w@127.0.0.1:9944/ws/v3/0123456789abcdef0123456789abcdef", "***@127.0.0.1:9944/ws/v3/***"},
           Case{"h:1/p?token=abc", "h:1/p?token=***"},
           Case{"not a url @ all", "***@ all"},
           // Query values; a piece without "=" may be the key itself.
           Case{"wss://node.example.org/ws?token=T0k3n", "wss://node.example.org/ws?token=***"},
           Case{"wss://node.example.org/?a=1&b=2", "wss://node.example.org/?a=***&b=***"},
           Case{"ws://u:pw@127.0.0.1:9944/rpc?apikey=K&x=", "ws://***@127.0.0.1:9944/rpc?apikey=***&x="},
           Case{"http://h/spec.json?K3Y&&a=b=c", "http://h/spec.json?***&&a=***"},
           Case{"http://h/p?", "http://h/p?"},
           // The fragment.
           Case{"wss://node.example.org/#token=T0k3n", "wss://node.example.org/#***"},
           Case{"http://h/p?t=s3cret#part?k=v", "http://h/p?t=***#***"},
           Case{"http://h/p#", "http://h/p#"},
           // Path segments that look like keys: 16 or more key characters
           // holding a digit, or 32 or more.
           Case{"wss://node.example.org/ws/v3/0123456789abcdef0123456789abcdef",
                "wss://node.example.org/ws/v3/***"},
           Case{"wss://eth.example.org/v2/AbCdEfGh12345678/", "wss://eth.example.org/v2/***/"},
           Case{"wss://eth.example.org/123e4567-e89b-12d3-a456-426614174000?x=1", "wss://eth.example.org/***?x=***"},
           Case{"wss://eth.example.org/AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEf", "wss://eth.example.org/***"},
           Case{"wss://eth.example.org/k/Ab%2BCd%3D1234567890", "wss://eth.example.org/k/***"},
           // A dotted token (a JWT) is a key when one of its parts is; any
           // segment of 32 bytes or more is one whatever it holds.
           Case{"ws://node.example.org/token/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudDcifQ.sig-Xy3_aB",
                "ws://node.example.org/token/***"},
           Case{"ws://h/t/AbCdEf0123456789.sig/ws", "ws://h/t/***/ws"},
           Case{"ws://h/t/sig.0123456789abcdef", "ws://h/t/***"},
           Case{"http://h/a/this.is.a.long.segment.of.words.only", "http://h/a/***"},
           Case{"http://h/x/lots!of!words!and!more!words!than!32?v=1", "http://h/x/***?v=***"},
           Case{"u:p/w@127.0.0.1:1/eyJhbGciOiJIUzI1NiJ9.e30.s", "***@127.0.0.1:1/***"},
           // A host label that is a key; the rest of the host stays.
           Case{"ws://9f3b2c7d1e8a4f6b0c5d2e7f1a3b8c4d.invalid:1/", "ws://***.invalid:1/"},
           Case{"wss://eth.0123456789abcdef0123.example.org", "wss://eth.***.example.org"},
           Case{"wss://u:p@AbCdEf0123456789.nodes.example.org/ws", "wss://***@***.nodes.example.org/ws"},
           Case{"0123456789abcdef0123456789abcdef.invalid:9944", "***.invalid:9944"},
           Case{"ws://abcdefghijklmnopqrstuvwxyzabcdefgh.example.org/", "ws://***.example.org/"},
       }) {
    EXPECT_EQ(vorn::http::url_for_log(c.url), c.shown) << c.url;
  }
}

TEST(HostForLog, AKeyLabelIsHiddenAsInsideTheUrl) {
  for (const auto& [host, shown] : {
           std::pair{"9f3b2c7d1e8a4f6b0c5d2e7f1a3b8c4d.invalid", "***.invalid"},
           std::pair{"eth.0123456789abcdef0123.example.org", "eth.***.example.org"},
           std::pair{"node.example.org", "node.example.org"},
           std::pair{"127.0.0.1", "127.0.0.1"},
           std::pair{"2001:db8::1", "2001:db8::1"},
           std::pair{"[::1]", "[::1]"},
       }) {
    EXPECT_EQ(host_for_log(host), shown) << host;
    EXPECT_EQ(url_for_log(std::string("ws://") + host + ":1/"), std::string("ws://") + shown + ":1/") << host;
  }
}

TEST(RestoreHiddenParts, EachHiddenPartComesBackOnTheSameOriginAndTheRestStaysAsSent) {
  constexpr const char* kSegmentKey = "0123456789abcdef0123456789abcdef";
  constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudDcifQ.sig-Xy3_aB";
  struct Case {
    std::string stored, edited;
    std::string restored;  // empty: refused
    HiddenPartFault fault = HiddenPartFault::NoHiddenPart;
  };
  const std::string path_key = std::string("ws://127.0.0.1:9944/ws/v3/") + kSegmentKey;
  const std::string query_key = "wss://node.example.org/rpc?apikey=K3yK3y0123456789&x=1";
  const std::string user = "wss://u:S3cret@node.example.org/ws";
  const std::string token = std::string("ws://node.example.org/token/") + kToken + "?v=1";
  const std::string host_key = "http://9f3b2c7d1e8a4f6b0c5d2e7f1a3b8c4d.invalid:1/spec.json";
  const std::string fragment = "http://h.example.org/spec.json#FragT0k";
  for (const Case& c : {
           // A path segment by its place, the segment beside it edited.
           Case{path_key, "ws://127.0.0.1:9944/ws/v4/***", std::string("ws://127.0.0.1:9944/ws/v4/") + kSegmentKey},
           // Query values by their key, in any order; an unmasked value as sent.
           Case{query_key, "wss://node.example.org/rpc2?apikey=***&x=***",
                "wss://node.example.org/rpc2?apikey=K3yK3y0123456789&x=1"},
           Case{query_key, "wss://node.example.org/rpc?x=2&apikey=***", "wss://node.example.org/rpc?x=2&apikey=K3yK3y0123456789"},
           Case{"ws://h/p?k=a&k=b", "ws://h/q?k=***&k=***", "ws://h/q?k=a&k=b"},
           Case{"ws://h/p?k=a&k=b", "ws://h/p?k=***&k=***&k=***", ""},
           // The user information, the dotted token, a key as a host label, the fragment.
           Case{user, "wss://***@node.example.org/ws/v2", "wss://u:S3cret@node.example.org/ws/v2"},
           Case{token, "ws://node.example.org/token/***?v=2", std::string("ws://node.example.org/token/") + kToken + "?v=2"},
           Case{host_key, "http://***.invalid:1/spec-v2.json",
                "http://9f3b2c7d1e8a4f6b0c5d2e7f1a3b8c4d.invalid:1/spec-v2.json"},
           Case{fragment, "http://h.example.org/spec2.json#***", "http://h.example.org/spec2.json#FragT0k"},
           // Sent back exactly as shown, also where the hidden run crosses the parts.
           Case{"ws://u:p/w@127.0.0.1:9944/ws", "ws://***@127.0.0.1:9944/ws", "ws://u:p/w@127.0.0.1:9944/ws"},
           // Without "***" a text is kept as sent, whatever it names.
           Case{path_key, "ws://localhost:9944/ws/v3/other", "ws://localhost:9944/ws/v3/other"},
           // Another host, port or scheme never gets the key.
           Case{path_key, "ws://localhost:9944/ws/v3/***", "", HiddenPartFault::OtherOrigin},
           Case{path_key, "ws://127.0.0.1:9945/ws/v3/***", "", HiddenPartFault::OtherOrigin},
           Case{path_key, "ws://127.0.0.1/ws/v3/***", "", HiddenPartFault::OtherOrigin},
           Case{path_key, "wss://127.0.0.1:9944/ws/v3/***", "", HiddenPartFault::OtherOrigin},
           Case{user, "wss://***@node.example.org.evil.test/ws", "", HiddenPartFault::OtherOrigin},
           Case{host_key, "http://***.example.org:1/spec.json", "", HiddenPartFault::OtherOrigin},
           // A "***" where nothing was hidden.
           Case{path_key, "ws://127.0.0.1:9944/***/v3/***", "", HiddenPartFault::NoHiddenPart},
           Case{path_key, "ws://127.0.0.1:9944/ws/***", "", HiddenPartFault::NoHiddenPart},
           Case{query_key, "wss://node.example.org/rpc?token=***", "", HiddenPartFault::NoHiddenPart},
           Case{query_key, "wss://node.example.org/rpc?x=2&apikey=***&v=***", "", HiddenPartFault::NoHiddenPart},
           Case{user, "wss://node.example.org/ws#***", "", HiddenPartFault::NoHiddenPart},
           Case{"ws://localhost:9944/ws/v3/***", "ws://localhost:9944/ws/v3/***", "", HiddenPartFault::NoHiddenPart},
           Case{"", "ws://127.0.0.1:9944/ws/***", "", HiddenPartFault::NoHiddenPart},
       }) {
    const auto got = restore_hidden_parts(c.edited, c.stored);
    if (c.restored.empty()) {
      ASSERT_FALSE(got.has_value()) << c.edited << " over " << c.stored << " gave " << *got;
      EXPECT_EQ(got.error(), c.fault) << c.edited << " over " << c.stored;
    } else {
      EXPECT_EQ(got, c.restored) << c.edited << " over " << c.stored;
    }
  }
}

}  // namespace
