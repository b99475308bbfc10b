#pragma once
// Merlin transcripts over STROBE-128, as schnorrkel (sr25519) uses them.
// Only the operations that signing and key derivation need are here.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace vorn::crypto {

class Strobe128 {
 public:
  explicit Strobe128(std::span<const std::uint8_t> protocol_label);
  Strobe128(const Strobe128&) = default;
  Strobe128& operator=(const Strobe128&) = default;
  ~Strobe128();

  void meta_ad(std::span<const std::uint8_t> data, bool more);
  void ad(std::span<const std::uint8_t> data, bool more);
  void prf(std::span<std::uint8_t> out, bool more);
  void key(std::span<const std::uint8_t> data, bool more);

 private:
  void run_f();
  void absorb(std::span<const std::uint8_t> data);
  void overwrite(std::span<const std::uint8_t> data);
  void squeeze(std::span<std::uint8_t> out);
  void begin_op(std::uint8_t flags, bool more);

  std::array<std::uint8_t, 200> state_{};
  std::uint8_t pos_ = 0;
  std::uint8_t pos_begin_ = 0;
};

class Transcript {
 public:
  explicit Transcript(std::string_view label);

  // Messages longer than 2^32-1 bytes cannot be framed; callers bound theirs.
  void append_message(std::string_view label, std::span<const std::uint8_t> message);
  void challenge_bytes(std::string_view label, std::span<std::uint8_t> out);

  // Merlin's transcript RNG: a clone of this transcript rekeyed with each
  // secret nonce seed under `label`, then with 32 caller-supplied random bytes.
  void witness_bytes(std::string_view label, std::span<std::uint8_t> out,
                     std::initializer_list<std::span<const std::uint8_t>> nonce_seeds,
                     const std::array<std::uint8_t, 32>& random) const;

 private:
  Strobe128 strobe_;
};

}  // namespace vorn::crypto
