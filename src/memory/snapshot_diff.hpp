#pragma once
// The compact form of a snapshot and the diff of two snapshots, both computed
// from the snapshots' JSON value form. Any JSON value gives a defined result.

#include <string>
#include <unordered_set>

#include "platform/json/json.hpp"

namespace vorn::memory {

// The twelve keys of the agent's own state; a missing key is null, a missing
// `position` is {}.
json::Value compact_snapshot(const json::Value& snapshot);

// Null pointers stand for absent snapshots, which give {}. Each changed state
// key maps to {"before": …, "after": …}; `allowed_actions` enters only when its
// set of texts differs.
json::Value snapshot_diff(const json::Value* before, const json::Value* after);

bool string_set_eq(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b);

}  // namespace vorn::memory
