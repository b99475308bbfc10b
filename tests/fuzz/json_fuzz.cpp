// libFuzzer target: the JSON reader. Each text is read as a generic value,
// by the checking and the skipping walks, by each typed reader and as a
// record. They must agree on what they accept and on what they read; every
// fault must name a place inside the text; every value read must write out
// (compact and pretty) as valid UTF-8 that reads back as the same value.
// libFuzzer hands the input in a buffer of exactly its size, so ASan stops
// any read past the text, on the error paths too.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"

namespace {

namespace json = vorn::json;

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "json_fuzz: %s (input of %zu bytes)\n", what, text.size());
  std::abort();
}

void require(bool ok, const char* what, std::string_view text) {
  if (!ok) fault(what, text);
}

// Line L column C must name a byte offset within the text (the end counts),
// and the column must not run over a line end.
void check_position(std::string_view text, const json::Error& e) {
  require(e.line >= 1, "fault without a position", text);
  std::size_t start = 0;
  for (std::size_t line = 1; line < e.line; ++line) {
    std::size_t nl = text.find('\n', start);
    require(nl != std::string_view::npos, "fault on a line past the text", text);
    start = nl + 1;
  }
  require(start + e.column <= text.size(), "fault column past the text", text);
  require(text.substr(start, e.column).find('\n') == std::string_view::npos, "fault column over a line end", text);
}

template <class T>
bool accepted(std::string_view text, json::Reader& r, const json::Result<T>& got) {
  if (!got) {
    check_position(text, got.error());
    return false;
  }
  auto end = r.end();
  if (!end) {
    check_position(text, end.error());
    return false;
  }
  return true;
}

// The value as a reader with canonical integers holds it.
json::Value canonical(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Number:
      return v.as_number().text == "-0" ? json::Value::number_text("0") : v;
    case json::Value::Kind::Array: {
      json::Array a;
      for (const auto& e : v.as_array()) a.push_back(canonical(e));
      return json::Value(std::move(a));
    }
    case json::Value::Kind::Object: {
      json::Object o;
      for (const auto& [k, e] : v.as_object()) o.insert_or_assign(k, canonical(e));
      return json::Value(std::move(o));
    }
    default: return v;
  }
}

bool same_double(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

void check_round_trip(std::string_view text, const json::Value& v) {
  const std::string compact = json::to_compact(v);
  require(vorn::utf8::is_valid(compact), "compact form is not UTF-8", text);
  auto back = json::parse(compact);
  require(back.has_value(), "compact form does not read", text);
  require(*back == v, "compact form reads as another value", text);
  require(json::to_compact(*back) == compact, "compact form is not stable", text);

  const std::string pretty = json::to_pretty(v);
  auto pretty_back = json::parse(pretty);
  require(pretty_back.has_value(), "pretty form does not read", text);
  require(*pretty_back == v, "pretty form reads as another value", text);
}

// Typed number readers against the generic number they read.
void check_number(std::string_view text, const std::optional<json::Value>& v) {
  const std::string* num = v && v->is_number() ? &v->as_number().text : nullptr;
  {
    json::Reader r(text);
    auto got = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
    if (accepted(text, r, got)) {
      require(num != nullptr && v->as_u64() == *got, "read_unsigned disagrees with the value", text);
    } else if (num != nullptr && num->find_first_of(".eE") == std::string::npos) {
      require(!v->as_u64().has_value(), "read_unsigned refuses an unsigned integer", text);
    }
  }
  {
    json::Reader r(text);
    auto got = r.read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
    if (accepted(text, r, got)) {
      require(num != nullptr && v->as_i64() == *got, "read_signed disagrees with the value", text);
    } else if (num != nullptr && num->find_first_of(".eE") == std::string::npos) {
      require(!v->as_i64().has_value(), "read_signed refuses a signed integer", text);
    }
  }
  {
    json::Reader r(text);
    auto got = r.read_f64();
    const std::optional<double> d = num != nullptr ? json::number_text_f64(*num) : std::nullopt;
    if (accepted(text, r, got)) {
      require(d.has_value() && same_double(*d, *got), "read_f64 disagrees with the number text", text);
      const std::optional<double> plain = v->as_f64();
      require(!plain || same_double(*plain, *got), "read_f64 disagrees with as_f64", text);
      // The float form writes a double that reads back as itself.
      const std::string form = json::format_f64(*got);
      const std::optional<double> again = json::number_text_f64(form);
      require(again.has_value() && same_double(*again, *got), "float form does not read back", text);
    } else {
      require(!d.has_value(), "read_f64 refuses a number in range", text);
    }
  }
  {
    json::Reader r(text);
    auto got = r.read_u128();
    if (accepted(text, r, got)) {
      require(num != nullptr, "read_u128 accepts what is not a number", text);
      auto digits = json::parse_u128(*num);
      require(digits.has_value() && *digits == *got, "read_u128 disagrees with the number text", text);
      require(json::format_u128(*got) == *num, "u128 does not write as its text", text);
    }
  }
}

void check_typed(std::string_view text, const std::optional<json::Value>& v) {
  {
    json::Reader r(text);
    auto got = r.read_string();
    bool ok = accepted(text, r, got);
    require(ok == (v && v->is_string()), "read_string and the value disagree on acceptance", text);
    if (ok) require(v->as_string() == *got, "read_string disagrees with the value", text);
  }
  {
    json::Reader r(text);
    auto got = r.read_bool();
    bool ok = accepted(text, r, got);
    require(ok == (v && v->is_bool()), "read_bool and the value disagree on acceptance", text);
    if (ok) require(v->as_bool() == *got, "read_bool disagrees with the value", text);
  }
  {
    json::Reader r(text);
    auto got = r.read_string_list();
    bool ok = accepted(text, r, got);
    bool all_strings = v && v->is_array();
    if (all_strings) {
      for (const auto& e : v->as_array()) all_strings = all_strings && e.is_string();
    }
    require(ok == all_strings, "read_string_list and the value disagree on acceptance", text);
    if (ok) {
      require(got->size() == v->as_array().size(), "read_string_list reads another length", text);
      for (std::size_t i = 0; i < got->size(); ++i) {
        require((*got)[i] == v->as_array()[i].as_string(), "read_string_list reads another element", text);
      }
    }
  }
  {
    static constexpr std::array<std::string_view, 2> names{"a", "b"};
    json::Reader r(text);
    auto got = r.read_unit_variant(names);
    if (accepted(text, r, got)) {
      require(v.has_value(), "read_unit_variant accepts what does not read", text);
      const std::string name(names.at(*got));
      bool as_string = v->is_string() && v->as_string() == name;
      bool as_object = v->is_object() && v->as_object().size() == 1 && v->find(name) != nullptr &&
                       v->find(name)->is_null();
      require(as_string || as_object, "read_unit_variant disagrees with the value", text);
    }
  }
  {
    json::Reader r(text);
    auto got = r.take_null();
    if (got && *got && r.end()) require(v && v->is_null(), "take_null disagrees with the value", text);
    if (!got) check_position(text, got.error());
  }
  check_number(text, v);
}

// A record of three fields, each read as a generic value.
void check_record(std::string_view text, const std::optional<json::Value>& v) {
  static constexpr std::array<json::Field, 3> fields{{
      {"x", json::Presence::Required},
      {"y", json::Presence::Optional},
      {"z", json::Presence::Defaulted},
  }};
  static constexpr json::RecordSpec spec{"struct Probe", fields};
  json::Reader r(text);
  std::array<std::optional<json::Value>, 3> read{};
  auto got = json::read_record(r, spec, [&](std::size_t i) -> json::Result<void> {
    auto f = r.parse_value();
    if (!f) return std::unexpected(std::move(f.error()));
    read[i] = std::move(*f);
    return {};
  });
  if (!got) {
    // A record's fault lies in the text even when the fault is in a field.
    check_position(text, got.error());
    return;
  }
  auto end = r.end();
  if (!end) {
    check_position(text, end.error());
    return;
  }
  // Unknown members are skipped without a nesting limit and may repeat, so
  // only a text that also reads as a value is compared.
  if (!v) return;
  require(v->is_object() || v->is_array(), "read_record accepts a scalar", text);
  require(read[0].has_value(), "read_record accepts a record without its required field", text);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json::Value* want = nullptr;
    if (v->is_object()) {
      want = v->find(fields[i].key);
    } else if (i < v->as_array().size()) {
      want = &v->as_array()[i];
    }
    require((want != nullptr) == read[i].has_value(), "read_record meets another set of fields", text);
    if (want != nullptr) require(*want == *read[i], "read_record reads another field value", text);
  }
  if (v->is_array()) require(v->as_array().size() <= fields.size(), "read_record accepts extra elements", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = json::parse(text);
  std::optional<json::Value> v;
  if (parsed) {
    v = std::move(*parsed);
  } else {
    check_position(text, parsed.error());
  }

  {
    json::Reader r(text);
    auto checked = r.check_value();
    auto whole = checked ? r.end() : checked;
    if (!whole) check_position(text, whole.error());
    require(whole.has_value() == v.has_value(), "check_value and parse disagree on acceptance", text);
    if (!whole) {
      require(whole.error().category == parsed.error().category, "check_value and parse give faults of another kind",
              text);
    }
  }
  {
    json::Reader r(text);
    auto skipped = r.skip_value();
    bool ok = accepted(text, r, skipped);
    // Skipping has no nesting limit, so it accepts at least what parse does.
    if (v) require(ok, "skip_value refuses what parse accepts", text);
  }
  {
    auto c = json::parse(text, json::ReaderOptions{.canonical_integers = true});
    require(c.has_value() == v.has_value(), "canonical integers change acceptance", text);
    if (c) require(*c == canonical(*v), "canonical integers change more than -0", text);
  }

  if (v) check_round_trip(text, *v);
  check_typed(text, v);
  check_record(text, v);
  return 0;
}
