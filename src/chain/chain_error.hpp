#pragma once
// The one error of every game-backend operation: which way it failed, and a text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace vorn::chain {

struct ChainError {
  enum class Kind : std::uint8_t { AgentNotFound, ReadFailed, SubmitFailed, EvmRpcUnavailable, EvmMethodNotAllowed };

  Kind kind;
  std::string text;
  // A submission that failed after the node took the transaction: it may
  // still land under this hash.
  std::optional<std::string> tx_hash;
  // Why, below the text: never part of an answer, but start-up prints it
  // when the error ends the start.
  std::shared_ptr<const Error> cause;
  // The transaction was handed to the chain and its fate was still unknown
  // at the answer: neither a verdict of failure nor of success.
  bool fate_unknown = false;

  static ChainError agent_not_found(std::string t) { return {Kind::AgentNotFound, std::move(t), std::nullopt, nullptr, false}; }
  static ChainError read_failed(std::string t) { return {Kind::ReadFailed, std::move(t), std::nullopt, nullptr, false}; }
  static ChainError submit_failed(std::string t) { return {Kind::SubmitFailed, std::move(t), std::nullopt, nullptr, false}; }
  static ChainError evm_rpc_unavailable(std::string t) { return {Kind::EvmRpcUnavailable, std::move(t), std::nullopt, nullptr, false}; }
  static ChainError evm_method_not_allowed(std::string t) { return {Kind::EvmMethodNotAllowed, std::move(t), std::nullopt, nullptr, false}; }

  static std::string_view prefix(Kind kind) {
    switch (kind) {
      case Kind::AgentNotFound: return "agent not found: ";
      case Kind::ReadFailed: return "chain read failed: ";
      case Kind::SubmitFailed: return "chain submit failed: ";
      case Kind::EvmRpcUnavailable: return "EVM JSON-RPC unavailable: ";
      case Kind::EvmMethodNotAllowed: return "EVM JSON-RPC method not allowed: ";
    }
    return "";
  }

  std::string display() const {
    std::string out(prefix(kind));
    out += text;
    return out;
  }

  // Carried as a general error: its display text, over its cause.
  Error to_error() const { return cause ? Error(display(), *cause) : Error(display()); }

  // The same failure whatever cause was kept with it.
  bool operator==(const ChainError& o) const { return kind == o.kind && text == o.text && tx_hash == o.tx_hash && fate_unknown == o.fate_unknown;
  }
};

}  // namespace vorn::chain
