/*
 * Works out the texts that identify a memory store: a chain id chosen from the settings, and a
 * namespace that joins such an id with an optional address and an owner key.
 */
#include "settings/memory_identity.hpp"

#include "platform/json/reader.hpp"
#include "settings/text.hpp"

namespace vorn::settings {

namespace {

// Gives nothing for malformed JSON or an id that is missing, not a string or blank. The result is
// a copy because the parsed value ends with this call.
std::optional<std::string> chain_spec_id(std::string_view document) {
  auto value = json::parse(document);
  if (!value) return std::nullopt;
  const json::Value* id = value->find("id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  std::string_view trimmed = trim_unicode(id->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The first usable source wins: the configured id, then the built-in specification's id, then a
// fixed name by backend. A blank configured id falls through.
std::string derive_memory_chain_id(const ResolvedSettings& settings) {
  if (settings.memory_chain_id) {
    std::string_view trimmed = trim_unicode(*settings.memory_chain_id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (settings.builtin_chain_spec) {
    if (auto id = chain_spec_id(*settings.builtin_chain_spec)) return std::move(*id);
  }
  if (settings.chain_backend == ChainBackendKind::Memory) return "memory";
  return "vorn-local";
}

// For "c", "a" and "k" the result is `c:a:k`, or `c:k` without an address. `chain_id` is used
// untrimmed.
std::string build_memory_namespace(std::string_view chain_id, std::optional<std::string_view> address,
                                   std::string_view owner_key) {
  std::string out(chain_id);
  out.push_back(':');
  if (address) {
    out += trim_unicode(*address);
    out.push_back(':');
  }
  out += trim_unicode(owner_key);
  return out;
}

}  // namespace vorn::settings
