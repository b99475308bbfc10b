#pragma once
// Small helpers shared by the record writers: the value form of each field
// kind, so that the compact writer and the value builder of a record agree.

#include <optional>
#include <span>

#include "platform/json/json.hpp"

namespace vorn::model::forms {

inline json::Value f64(double x) { return json::Value::from_f64(x); }

// An absent optional field that the compact writer writes as null.
template <class T>
json::Value opt(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

// Each element by `to_value`, in list order.
template <class T, class F>
json::Value array_of(std::span<const T> items, F&& to_value) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& item : items) a.push_back(to_value(item));
  return json::Value(std::move(a));
}

}  // namespace vorn::model::forms
