#pragma once
// Compact writing of records straight into a text buffer, keys in the order
// the caller gives them.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace vorn::json {

class CompactObject {
 public:
  explicit CompactObject(std::string& out) : out_(out) { out_.push_back('{'); }
  CompactObject(const CompactObject&) = delete;
  CompactObject& operator=(const CompactObject&) = delete;

  // Writes the separator and the key; the caller writes the value next.
  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_string(out_, k);
    out_.push_back(':');
    return out_;
  }
  void str(std::string_view k, std::string_view v) { append_string(key(k), v); }
  void u64(std::string_view k, std::uint64_t v) { append_u64(key(k), v); }
  void i64(std::string_view k, std::int64_t v) { append_i64(key(k), v); }
  void f64(std::string_view k, double v) { append_f64(key(k), v); }
  void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void null(std::string_view k) { key(k) += "null"; }
  void value(std::string_view k, const Value& v) { write_compact(key(k), v); }
  void opt_str(std::string_view k, const std::optional<std::string>& v) {
    if (v) str(k, *v); else null(k);
  }
  void opt_u64(std::string_view k, const std::optional<std::uint64_t>& v) {
    if (v) u64(k, *v); else null(k);
  }
  template <class List>
  void str_list(std::string_view k, const List& items) {
    std::string& o = key(k);
    o.push_back('[');
    bool first = true;
    for (const auto& s : items) {
      if (!first) o.push_back(',');
      first = false;
      append_string(o, s);
    }
    o.push_back(']');
  }
  void end() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes `items` as a compact array, each element by `write(out, item)`.
template <class List, class F>
void write_array(std::string& out, const List& items, F&& write) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write(out, item);
  }
  out.push_back(']');
}

template <class List>
Value strings_to_json_array(const List& items) {
  Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(std::string(s));
  return Value(std::move(a));
}

// Each generic value copied, in list order.
template <class List>
Value values_to_json_array(const List& items) {
  return Value(Array(std::begin(items), std::end(items)));
}

}  // namespace vorn::json
