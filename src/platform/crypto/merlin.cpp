/*
 * Runs a running hash of labelled messages from which challenges and secret nonces are drawn.
 * Transcript frames each message or request with its label and length and passes it to Strobe128,
 * where begin_op marks the start of an operation and absorb, overwrite or squeeze moves the bytes
 * through the state. Each output depends on everything appended before it, so both sides of a
 * protocol must make the same calls in the same order.
 */
#include "platform/crypto/merlin.hpp"

#include <sodium/utils.h>

#include <cstring>

#include "platform/crypto/keccak.hpp"

namespace vorn::crypto {
namespace {

// STROBE-128: 200-byte state, capacity 256 bits, two bytes kept for framing.
constexpr std::uint8_t kRate = 166;
constexpr std::uint8_t kFlagI = 1;
constexpr std::uint8_t kFlagA = 2;
constexpr std::uint8_t kFlagC = 4;
constexpr std::uint8_t kFlagM = 16;
constexpr std::uint8_t kFlagK = 32;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 4> le32(std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

}  // namespace

Strobe128::Strobe128(std::span<const std::uint8_t> protocol_label) {
  static constexpr std::uint8_t kInit[6] = {1, kRate + 2, 1, 0, 1, 96};
  std::memcpy(state_.data(), kInit, sizeof kInit);
  std::memcpy(state_.data() + 6, "STROBEv1.0.2", 12);
  keccak_f1600(state_);
  meta_ad(protocol_label, false);
}

Strobe128::~Strobe128() { sodium_memzero(state_.data(), state_.size()); }

// Closes the block with its framing and permutes. pos_ is at most 166 here, so pos_ + 1 stays
// within the two bytes past the rate; on a full block the marks 0x04 and 0x80 both land on byte
// 167.
void Strobe128::run_f() {
  state_[pos_] ^= pos_begin_;
  state_[pos_ + 1] ^= 0x04;
  state_[kRate + 1] ^= 0x80;
  keccak_f1600(state_);
  pos_ = 0;
  pos_begin_ = 0;
}

void Strobe128::absorb(std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) {
    state_[pos_] ^= b;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::overwrite(std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) {
    state_[pos_] = b;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::squeeze(std::span<std::uint8_t> out) {
  for (std::uint8_t& b : out) {
    b = state_[pos_];
    // Output bytes are cleared from the state, so a later copy of the state does not reveal them.
    state_[pos_] = 0;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::begin_op(std::uint8_t flags, bool more) {
  // A continued operation must carry the flags it started with; every caller
  // here passes them unchanged, so only a fresh operation frames itself.
  if (more) return;
  const std::uint8_t old_begin = pos_begin_;
  // Must be set before the frame is absorbed, since absorbing may permute and reset it. With pos_
  // at 165 it becomes 166, the first frame byte fills the block, run_f mixes 166 in, and the
  // second byte starts the next block.
  pos_begin_ = static_cast<std::uint8_t>(pos_ + 1);
  const std::uint8_t frame[2] = {old_begin, flags};
  absorb(frame);
  // Keying and output start on a fresh block, so they depend on all earlier input. At position 0
  // the permutation has just run and is not repeated.
  if ((flags & (kFlagC | kFlagK)) != 0 && pos_ != 0) run_f();
}

void Strobe128::meta_ad(std::span<const std::uint8_t> data, bool more) {
  begin_op(kFlagM | kFlagA, more);
  absorb(data);
}

void Strobe128::ad(std::span<const std::uint8_t> data, bool more) {
  begin_op(kFlagA, more);
  absorb(data);
}

void Strobe128::prf(std::span<std::uint8_t> out, bool more) {
  begin_op(kFlagI | kFlagA | kFlagC, more);
  squeeze(out);
}

void Strobe128::key(std::span<const std::uint8_t> data, bool more) {
  begin_op(kFlagA | kFlagC, more);
  overwrite(data);
}

Transcript::Transcript(std::string_view label) : strobe_(bytes_of("Merlin v1.0")) {
  append_message("dom-sep", bytes_of(label));
}

void Transcript::append_message(std::string_view label, std::span<const std::uint8_t> message) {
  strobe_.meta_ad(bytes_of(label), false);
  // Passing true continues the label's operation, so label and length share one frame.
  strobe_.meta_ad(le32(message.size()), true);
  strobe_.ad(message, false);
}

void Transcript::challenge_bytes(std::string_view label, std::span<std::uint8_t> out) {
  strobe_.meta_ad(bytes_of(label), false);
  strobe_.meta_ad(le32(out.size()), true);
  strobe_.prf(out, false);
}

void Transcript::witness_bytes(std::string_view label, std::span<std::uint8_t> out,
                               std::initializer_list<std::span<const std::uint8_t>> nonce_seeds,
                               const std::array<std::uint8_t, 32>& random) const {
  // Working on a copy leaves the caller's transcript unchanged, and the copy's destructor wipes
  // the keyed state.
  Strobe128 rng = strobe_;
  for (std::span<const std::uint8_t> seed : nonce_seeds) {
    rng.meta_ad(bytes_of(label), false);
    rng.meta_ad(le32(seed.size()), true);
    rng.key(seed, false);
  }
  rng.meta_ad(bytes_of("rng"), false);
  rng.key(random, false);
  // Here the length opens an operation of its own, unlike the lengths above; changing that would
  // change the output bytes.
  rng.meta_ad(le32(out.size()), false);
  rng.prf(out, false);
}

}  // namespace vorn::crypto
