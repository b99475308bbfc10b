/*
 * Pins how saved settings are read from JSON text, written back as indented text and turned into a
 * JSON value. The read tests send the same text through a file reader and a request-body reader,
 * comparing either the resulting record or the exact error text with its line, column and field
 * path. The two readers mostly agree; separate tests hold the cases where they differ, namely
 * floats in text or boolean fields and text after the document. The write and value tests share
 * one filled record, so its values and the two long expected texts have to change together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "settings/saved_settings.hpp"

using vorn::settings::read_saved_settings;
using vorn::settings::read_saved_settings_body;
using vorn::settings::SavedSettings;
using vorn::settings::settings_to_value;
using vorn::settings::write_settings_pretty;

namespace {

// The order is the one the pretty writer uses for its fields. The list must have the same 33
// entries as the record, because the tests below rely on that count in array form.
const std::vector<std::string> kKeys = {
    "bind", "allow_non_local_bind", "agent_id", "tick_interval_ms", "base_model_path", "lora_adapter_path",
    "chat_lora_path", "game_lora_path", "default_mode", "chain_backend", "runtime_mode", "chain_spec_path",
    "chain_spec_url", "bootnodes", "ws_url", "signer_uri", "eth_private_key", "context_radius", "spawn_x",
    "spawn_y", "spawn_radius", "min_gas_wei", "qq_app_id", "qq_app_secret", "qq_allowed_users",
    "qq_allowed_groups", "qq_admin_users", "qq_chat_system_prompt", "personality", "memory_window",
    "memory_chain_id", "memory_owner_key", "memory_dir"};

// Builds `{"bind":null,"allow_non_local_bind":null,...}` from kKeys, so a key added there also
// reaches the all-null read case.
std::string all_null_object() {
  std::string out = "{";
  // The size is 1 only while the text is the lone opening brace, so the first key gets no comma
  // and each later one does.
  for (const auto& k : kKeys) out += (out.size() > 1 ? ",\"" : "\"") + k + "\":null";
  return out + "}";
}

// For n of 1 or more the text is 5n+1 characters long: 4n for the nulls, n-1 commas and 2
// brackets. The expected columns come from this, as 32 items give 161 and 33 give 166. With n of 0
// the result is `[]`.
std::string null_array(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += i ? ",null" : "null";
  return out + "]";
}

// All 128 bits set, which is 2^128-1 or 340282366920938463463374607431768211455. It is built from
// bits because the number does not fit a 64-bit integer literal.
constexpr vorn::json::u128 kU128Max = ~static_cast<vorn::json::u128>(0);

// Starts from a default record and lets the callable change it by reference, so a table row names
// only the fields that differ from unset.
SavedSettings with(auto set) {
  SavedSettings s;
  set(s);
  return s;
}

}  // namespace

// Texts that both readers accept, and the record they give.
TEST(SavedSettingsRead, Accepted) {
  struct Case {
    const char* name;
    std::string text;
    SavedSettings want;
  } cases[] = {
      {"empty object", "{}", {}},
      {"all 33 keys null", all_null_object(), {}},
      {"33 nulls as an array", null_array(33), {}},
      {"crlf is white space", "\r\n{\r\n  \"bind\": \"a\"\r\n}\r\n", with([](auto& s) { s.bind = "a"; })},
      {"key matched by case: Bind skipped", R"({"Bind":"x"})", {}},
      {"unknown key with nested value", R"({"x":{"a":[1,{"b":null}],"c":"}"},"bind":"b","y":[[]]})",
       with([](auto& s) { s.bind = "b"; })},
      {"empty texts and lists are values", R"({"bind":"","bootnodes":[],"qq_admin_users":null})",
       with([](auto& s) {
         s.bind = "";
         // The vector is spelled out because an empty list is a different value from an unset one:
         // the writer gives `[]` for the first and `null` for the second.
         s.bootnodes = std::vector<std::string>{};
       })},
      {"min_gas_wei at the 128-bit maximum", R"({"min_gas_wei":340282366920938463463374607431768211455})",
       with([](auto& s) { s.min_gas_wei = kU128Max; })},
      {"min_gas_wei zero", R"({"min_gas_wei":0})", with([](auto& s) { s.min_gas_wei = 0; })},
      {"unsigned bounds", R"({"spawn_x":4294967295,"tick_interval_ms":18446744073709551615,"memory_window":0})",
       with([](auto& s) {
         // The largest 32-bit and 64-bit unsigned values, 2^32-1 and 2^64-1, have to arrive
         // without rounding or wrapping.
         s.spawn_x = 4294967295u;
         s.tick_interval_ms = 18446744073709551615ull;
         s.memory_window = 0;
       })},
      {"member order does not matter", R"({"spawn_y":2,"allow_non_local_bind":false,"bootnodes":["a","a",""]})",
       with([](auto& s) {
         s.spawn_y = 2;
         s.allow_non_local_bind = false;
         // List items keep their order, and neither the repeated "a" nor the empty text is
         // dropped.
         s.bootnodes = std::vector<std::string>{"a", "a", ""};
       })},
  };
  for (const auto& c : cases) {
    auto file = read_saved_settings(c.text);
    // ASSERT leaves the test at once, so the dereference below never touches a failed result. The
    // streamed error is evaluated only when the assertion fails, which is why asking a successful
    // result for its error is not a problem here.
    ASSERT_TRUE(file) << c.name << ": " << file.error().message();
    EXPECT_TRUE(*file == c.want) << c.name;
    auto body = read_saved_settings_body(c.text);
    ASSERT_TRUE(body) << c.name << ": " << body.error().message();
    EXPECT_TRUE(*body == c.want) << c.name;
  }
}

// Faults and their exact texts, with the path the body reader adds.
TEST(SavedSettingsRead, Rejected) {
  struct Case {
    const char* name;
    std::string text;
    // Columns count from 1. A wrong type is reported at the last character of the value: in
    // `{"bind":1}` eight characters precede the 1, giving column 9. A duplicate key is reported at
    // the closing quote of its second occurrence, even when the first value was null.
    std::string message;
    // Empty when the body reader adds no prefix. That holds for faults of the whole document and
    // also for `1.5` in min_gas_wei: the digit 1 is taken as a complete value, and the dot at
    // column 17 is then a fault of the enclosing object.
    std::string path;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1", ""},
      {"empty text", "", "EOF while parsing a value at line 1 column 0", ""},
      {"white space only", "  \n\t ", "EOF while parsing a value at line 2 column 2", ""},
      {"a number", "5", "invalid type: integer `5`, expected struct SavedSettings at line 1 column 1", ""},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct SavedSettings at line 1 column 3", ""},
      {"duplicate after null", R"({"bind":null,"bind":"a"})", "duplicate field `bind` at line 1 column 19", ""},
      {"duplicate after value", R"({"bind":"a","x":1,"bind":null})", "duplicate field `bind` at line 1 column 24",
       ""},
      {"min_gas_wei over the maximum", R"({"min_gas_wei":340282366920938463463374607431768211456})",
       "number out of range at line 1 column 54", "min_gas_wei"},
      {"min_gas_wei minus one", R"({"min_gas_wei":-1})", "number out of range at line 1 column 16", "min_gas_wei"},
      {"min_gas_wei quoted", R"({"min_gas_wei":"1"})", "invalid number at line 1 column 16", "min_gas_wei"},
      {"min_gas_wei leading zero", R"({"min_gas_wei":01})", "invalid number at line 1 column 17", "min_gas_wei"},
      {"min_gas_wei fraction", R"({"min_gas_wei":1.5})", "expected `,` or `}` at line 1 column 17", ""},
      {"min_gas_wei exponent", R"({"min_gas_wei":1e5})", "expected `,` or `}` at line 1 column 17", ""},
      {"spawn_x minus one", R"({"spawn_x":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13",
       "spawn_x"},
      {"spawn_x over u32", R"({"spawn_x":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21", "spawn_x"},
      {"tick_interval_ms as a string", R"({"tick_interval_ms":"1200"})",
       "invalid type: string \"1200\", expected u64 at line 1 column 26", "tick_interval_ms"},
      {"memory_window as a boolean", R"({"memory_window":true})",
       "invalid type: boolean `true`, expected usize at line 1 column 21", "memory_window"},
      {"bind as a number", R"({"bind":1})", "invalid type: integer `1`, expected a string at line 1 column 9",
       "bind"},
      {"allow_non_local_bind as a string", R"({"allow_non_local_bind":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 30", "allow_non_local_bind"},
      {"list as a string", R"({"bootnodes":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 16",
       "bootnodes"},
      {"null list item", R"({"qq_allowed_users":["a",null]})",
       "invalid type: null, expected a string at line 1 column 29", "qq_allowed_users[1]"},
      {"32-element array", null_array(32),
       "invalid length 32, expected struct SavedSettings with 33 elements at line 1 column 161", ""},
      {"wrong array element", "[null,null,null,\"x\"" + null_array(29).replace(0, 1, ","),
       "invalid type: string \"x\", expected u64 at line 1 column 19", "[3]"},
  };
  for (const auto& c : cases) {
    auto file = read_saved_settings(c.text);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().message(), c.message) << c.name;
    auto body = read_saved_settings_body(c.text);
    ASSERT_FALSE(body) << c.name;
    // With a path the expected text is, for example, `qq_allowed_users[1]: invalid type: null,
    // ...`. List positions count from 0, and a record given as an array is addressed by position
    // alone, as in `[3]` for tick_interval_ms.
    EXPECT_EQ(body.error().message_with_path(), c.path.empty() ? c.message : c.path + ": " + c.message) << c.name;
  }
}

// A float where a text or a boolean belongs: the file reader names its value,
// the body reader follows the request-body rules and says "number".
TEST(SavedSettingsRead, FloatInPlaceOfTextOrBoolean) {
  struct Case {
    std::string text;
    std::string file_message;
    // Holds the path as well as the message, unlike the file text beside it. For `1e400` the file
    // reader fails on the number's range, while the body reader reports the wrong type.
    std::string body_message;
  } cases[] = {
      {R"({"bind":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11",
       "bind: invalid type: number, expected a string at line 1 column 11"},
      {R"({"allow_non_local_bind":-0})", "invalid type: floating point `-0.0`, expected a boolean at line 1 column 26",
       "allow_non_local_bind: invalid type: number, expected a boolean at line 1 column 26"},
      {R"({"bootnodes":["a",1e3]})", "invalid type: floating point `1000.0`, expected a string at line 1 column 21",
       "bootnodes[1]: invalid type: number, expected a string at line 1 column 21"},
      {R"({"signer_uri":4242.5})", "invalid type: floating point, expected a string at line 1 column 20",
       "signer_uri: invalid type: number, expected a string at line 1 column 20"},
      {R"({"bind":1e400})", "number out of range at line 1 column 13",
       "bind: invalid type: number, expected a string at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto file = read_saved_settings(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error().message(), c.file_message);
    auto body = read_saved_settings_body(c.text);
    ASSERT_FALSE(body) << c.text;
    EXPECT_EQ(body.error().message_with_path(), c.body_message);
  }
}

// The file reader insists that nothing but white space follows the document, while the body reader
// stops at its end and returns the record.
TEST(SavedSettingsRead, TextAfterTheDocument) {
  struct Case {
    std::string text;
    std::string file_message;
  } cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {null_array(33) + " ]", "trailing characters at line 1 column 168"},
      // A 34th element is no document the body reader could stop after either.
  };
  for (const auto& c : cases) {
    auto file = read_saved_settings(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error().message(), c.file_message);
    auto body = read_saved_settings_body(c.text);
    ASSERT_TRUE(body) << c.text << ": " << body.error().message();
    // Each document in the table is empty or all null, so what was read must equal a default
    // record.
    EXPECT_TRUE(*body == SavedSettings{});
  }
  // After 33 items the array is still open, so both readers refuse it. The opening bracket, 33
  // nulls and 32 commas fill 165 columns, the next comma is 166 and the extra null begins at 167.
  std::string too_long = null_array(34);
  // The braced list compiles only while both readers have the same function type, so a changed
  // signature on one of them breaks this loop.
  for (auto* read : {&read_saved_settings, &read_saved_settings_body}) {
    auto got = (*read)(too_long);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "trailing characters at line 1 column 167");
  }
}

TEST(SavedSettingsRead, SecretValuesStayOutOfErrorTexts) {
  for (std::string key : {"signer_uri", "eth_private_key", "qq_app_secret", "memory_owner_key"}) {
    // An integer, a fraction and an exponent form, each containing 4242, so one search finds a
    // leak from any of them.
    for (std::string value : {"424242424242", "4242.4242", "-4242e10"}) {
      auto got = read_saved_settings_body("{\"" + key + "\":" + value + "}");
      ASSERT_FALSE(got) << key;
      const std::string text = got.error().message_with_path();
      EXPECT_EQ(text.find("4242"), std::string::npos) << text;
      // These two checks make sure the text is still a useful type error, since an empty or
      // unrelated message would also pass the search above.
      EXPECT_NE(text.find("invalid type: "), std::string::npos) << text;
      EXPECT_NE(text.find("expected a string"), std::string::npos) << text;
    }
  }
  // Other fields keep the value that was found: it is no secret.
  auto got = read_saved_settings(R"({"qq_app_id":4242})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid type: integer `4242`, expected a string at line 1 column 17");
}

TEST(SavedSettingsWrite, EmptyRecordIs35Lines) {
  // One line for each of the 33 fields plus the two braces. Unset fields are written as null
  // instead of being left out, and no newline follows the last brace.
  const std::string want =
      "{\n"
      "  \"bind\": null,\n"
      "  \"allow_non_local_bind\": null,\n"
      "  \"agent_id\": null,\n"
      "  \"tick_interval_ms\": null,\n"
      "  \"base_model_path\": null,\n"
      "  \"lora_adapter_path\": null,\n"
      "  \"chat_lora_path\": null,\n"
      "  \"game_lora_path\": null,\n"
      "  \"default_mode\": null,\n"
      "  \"chain_backend\": null,\n"
      "  \"runtime_mode\": null,\n"
      "  \"chain_spec_path\": null,\n"
      "  \"chain_spec_url\": null,\n"
      "  \"bootnodes\": null,\n"
      "  \"ws_url\": null,\n"
      "  \"signer_uri\": null,\n"
      "  \"eth_private_key\": null,\n"
      "  \"context_radius\": null,\n"
      "  \"spawn_x\": null,\n"
      "  \"spawn_y\": null,\n"
      "  \"spawn_radius\": null,\n"
      "  \"min_gas_wei\": null,\n"
      "  \"qq_app_id\": null,\n"
      "  \"qq_app_secret\": null,\n"
      "  \"qq_allowed_users\": null,\n"
      "  \"qq_allowed_groups\": null,\n"
      "  \"qq_admin_users\": null,\n"
      "  \"qq_chat_system_prompt\": null,\n"
      "  \"personality\": null,\n"
      "  \"memory_window\": null,\n"
      "  \"memory_chain_id\": null,\n"
      "  \"memory_owner_key\": null,\n"
      "  \"memory_dir\": null\n"
      "}";
  auto text = write_settings_pretty({});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want);
}

// A record with a value of every form, escapes and the 39-digit amount.
SavedSettings full_record() {
  SavedSettings s;
  s.bind = "";
  s.allow_non_local_bind = true;
  s.agent_id = "7";
  s.tick_interval_ms = 1200;
  s.default_mode = "q\"\\\b\t\n\f\r\x01\x1f/\xC3\xA9\x7f";
  s.chain_backend = "Memory";
  s.bootnodes = std::vector<std::string>{"/ip4/1.2.3.4/tcp/30333", ""};
  s.signer_uri = "//Alice";
  s.spawn_x = 4294967295u;
  s.min_gas_wei = kU128Max;
  // An empty list stays on one line as `[]`, whereas the single-item list below is spread over
  // three lines.
  s.qq_allowed_users = std::vector<std::string>{};
  s.qq_admin_users = std::vector<std::string>{"only"};
  s.memory_window = 8;
  s.memory_dir = "\xE8\xAE\xB0\xE5\xBF\x86";
  return s;
}

TEST(SavedSettingsWrite, ExactFileForm) {
  const std::string want =
      "{\n"
      "  \"bind\": \"\",\n"
      "  \"allow_non_local_bind\": true,\n"
      "  \"agent_id\": \"7\",\n"
      "  \"tick_interval_ms\": 1200,\n"
      "  \"base_model_path\": null,\n"
      "  \"lora_adapter_path\": null,\n"
      "  \"chat_lora_path\": null,\n"
      "  \"game_lora_path\": null,\n"
      "  \"default_mode\": \"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\xC3\xA9\x7f\",\n"
      "  \"chain_backend\": \"Memory\",\n"
      "  \"runtime_mode\": null,\n"
      "  \"chain_spec_path\": null,\n"
      "  \"chain_spec_url\": null,\n"
      "  \"bootnodes\": [\n"
      "    \"/ip4/1.2.3.4/tcp/30333\",\n"
      "    \"\"\n"
      "  ],\n"
      "  \"ws_url\": null,\n"
      "  \"signer_uri\": \"//Alice\",\n"
      "  \"eth_private_key\": null,\n"
      "  \"context_radius\": null,\n"
      "  \"spawn_x\": 4294967295,\n"
      "  \"spawn_y\": null,\n"
      "  \"spawn_radius\": null,\n"
      "  \"min_gas_wei\": 340282366920938463463374607431768211455,\n"
      "  \"qq_app_id\": null,\n"
      "  \"qq_app_secret\": null,\n"
      "  \"qq_allowed_users\": [],\n"
      "  \"qq_allowed_groups\": null,\n"
      "  \"qq_admin_users\": [\n"
      "    \"only\"\n"
      "  ],\n"
      "  \"qq_chat_system_prompt\": null,\n"
      "  \"personality\": null,\n"
      "  \"memory_window\": 8,\n"
      "  \"memory_chain_id\": null,\n"
      "  \"memory_owner_key\": null,\n"
      "  \"memory_dir\": \"\xE8\xAE\xB0\xE5\xBF\x86\"\n"
      "}";
  auto text = write_settings_pretty(full_record());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want);
}

// Guards against the writer and reader drifting apart: empty text, empty lists, escapes and the
// 128-bit amount must all survive a round trip without turning into null.
TEST(SavedSettingsWrite, ReadsBackEqual) {
  auto text = write_settings_pretty(full_record());
  ASSERT_TRUE(text);
  auto back = read_saved_settings(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == full_record());
}

TEST(SavedSettingsWrite, TextThatIsNotUtf8CannotBeWritten) {
  SavedSettings s;
  // The byte 0xFF cannot occur anywhere in UTF-8, so the writer has to return an error instead of
  // text.
  s.bind = "\xFF";
  auto text = write_settings_pretty(s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "`bind` is not valid UTF-8");
  SavedSettings list;
  // C0 80 is an overlong encoding, which UTF-8 forbids although the bytes look like a two-byte
  // sequence. The bad item is the second one, yet the error names only the field and gives no
  // position.
  list.qq_allowed_groups = std::vector<std::string>{"ok", "\xC0\x80"};
  auto list_text = write_settings_pretty(list);
  ASSERT_FALSE(list_text);
  EXPECT_EQ(list_text.error(), "`qq_allowed_groups` is not valid UTF-8");
}

// Unlike the file text, the value lists its keys in byte order, so `spawn_radius` comes before
// `spawn_x`. The 39-digit amount must come out digit for digit, which a double could not hold.
TEST(SavedSettingsValue, AllKeysSortedWithExactNumbers) {
  const std::string want =
      "{\"agent_id\":\"7\",\"allow_non_local_bind\":true,\"base_model_path\":null,\"bind\":\"\","
      "\"bootnodes\":[\"/ip4/1.2.3.4/tcp/30333\",\"\"],\"chain_backend\":\"Memory\",\"chain_spec_path\":null,"
      "\"chain_spec_url\":null,\"chat_lora_path\":null,\"context_radius\":null,"
      "\"default_mode\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\xC3\xA9\x7f\",\"eth_private_key\":null,"
      "\"game_lora_path\":null,\"lora_adapter_path\":null,\"memory_chain_id\":null,"
      "\"memory_dir\":\"\xE8\xAE\xB0\xE5\xBF\x86\",\"memory_owner_key\":null,\"memory_window\":8,"
      "\"min_gas_wei\":340282366920938463463374607431768211455,\"personality\":null,"
      "\"qq_admin_users\":[\"only\"],\"qq_allowed_groups\":null,\"qq_allowed_users\":[],\"qq_app_id\":null,"
      "\"qq_app_secret\":null,\"qq_chat_system_prompt\":null,\"runtime_mode\":null,\"signer_uri\":\"//Alice\","
      "\"spawn_radius\":null,\"spawn_x\":4294967295,\"spawn_y\":null,\"tick_interval_ms\":1200,\"ws_url\":null}";
  EXPECT_EQ(vorn::json::to_compact(settings_to_value(full_record())), want);

  auto empty = settings_to_value({});
  ASSERT_TRUE(empty.is_object());
  // The count is checked as well as the nulls, because the loop below would also pass on an object
  // with missing keys.
  EXPECT_EQ(empty.as_object().size(), 33u);
  for (const auto& [key, value] : empty.as_object()) EXPECT_TRUE(value.is_null()) << key;
}
