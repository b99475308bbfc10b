/*
 * Reduces a snapshot to a fixed set of members and reports what changed between two snapshots. The
 * diff compares a list of plain members by value, then treats `allowed_actions` apart as a set of
 * texts, so order and repeats don't count there. Each difference becomes an object holding the old
 * and the new value under the member's name. Nothing is kept between calls.
 */
#include "memory/snapshot_diff.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace vorn::memory {

namespace {

// In key order, so that the compact object takes its members without a sort.
constexpr std::array<std::string_view, 12> kCompactKeys = {
    "agent_id", "allowed_actions", "current_block", "epoch",          "fsm",      "fsm_allowed_actions",
    "fsm_state", "hp",             "hp_max",        "native_balance", "position", "terrain_en",
};

constexpr std::array<std::string_view, 10> kCompared = {
    "hp",         "native_balance", "current_block",     "epoch",    "fsm_state",
    "fsm",        "terrain_en",     "agent_status", "sleep_until_block", "position",
};

// The set of texts of `allowed_actions`, as a sorted list without repeats;
// views into the snapshot, which outlives it.
std::vector<std::string_view> allowed_set(const json::Value& snapshot) {
  // A missing member, one that is not an array and an empty array all give the empty set; items
  // that are not strings are dropped.
  std::vector<std::string_view> set;
  const json::Value* list = snapshot.find("allowed_actions");
  if (list == nullptr || !list->is_array()) return set;
  set.reserve(list->as_array().size());
  for (const auto& item : list->as_array()) {
    if (item.is_string()) set.push_back(item.as_string());
  }
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

json::Value sorted_array(const std::vector<std::string_view>& set) {
  json::Array out;
  out.reserve(set.size());
  for (std::string_view s : set) out.emplace_back(s);
  return json::Value(std::move(out));
}

json::Value change(json::Value before, json::Value after) {
  json::Object o;
  o.emplace("after", std::move(after));
  o.emplace("before", std::move(before));
  return json::Value(std::move(o));
}

}  // namespace

json::Value compact_snapshot(const json::Value& snapshot) {
  json::ObjectBuilder out(kCompactKeys.size());
  for (std::string_view key : kCompactKeys) {
    const json::Value* v = snapshot.find(key);
    if (v != nullptr) {
      out.add(std::string(key), *v);
    } else {
      // Every key is present in the result: an absent `position` becomes an empty object, any
      // other absent member null. A `position` that is present but null stays null.
      out.add(std::string(key), key == "position" ? json::object() : json::Value());
    }
  }
  return out.finish();
}

// With either snapshot missing the diff is an empty object, the same result as for no change.
json::Value snapshot_diff(const json::Value* before, const json::Value* after) {
  json::Value diff = json::object();
  if (before == nullptr || after == nullptr) return diff;
  for (std::string_view key : kCompared) {
    const json::Value* a = before->find(key);
    const json::Value* b = after->find(key);
    if (a == nullptr && b == nullptr) continue;
    if (a != nullptr && b != nullptr && *a == *b) continue;
    // An absent side is written as null, so a member that is null on one side and absent on the
    // other is still reported, with null for both.
    diff.set(std::string(key), change(a != nullptr ? *a : json::Value(), b != nullptr ? *b : json::Value()));
  }
  // Equal values give equal sets: the usual turn needs no sets at all.
  const json::Value* list_a = before->find("allowed_actions");
  const json::Value* list_b = after->find("allowed_actions");
  if (list_a == nullptr && list_b == nullptr) return diff;
  if (list_a != nullptr && list_b != nullptr && *list_a == *list_b) return diff;
  auto set_a = allowed_set(*before);
  auto set_b = allowed_set(*after);
  // Unequal arrays can still be equal sets: ["b","a","b"] against ["a","b"] adds no entry, nor
  // does an absent list against an empty one.
  if (set_a != set_b) {
    diff.set("allowed_actions", change(sorted_array(set_a), sorted_array(set_b)));
  }
  return diff;
}

bool string_set_eq(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  if (a.size() != b.size()) return false;
  // With equal sizes and no repeats within a set, finding all of `a` in `b` is enough; `b` can't
  // hold an extra text.
  return std::all_of(a.begin(), a.end(), [&](const std::string& s) { return b.contains(s); });
}

}  // namespace vorn::memory
