#pragma once
// BIP39 English mnemonics and the framework's mini secret key derived from them.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vorn::crypto {

const std::array<std::string_view, 2048>& bip39_english_words();

// The entropy of a mnemonic of 12, 15, 18, 21 or 24 words with a valid
// checksum. Error texts never quote the phrase.
std::expected<std::vector<std::uint8_t>, Error> mnemonic_to_entropy(std::string_view phrase);

// Unlike the BIP39 seed, the framework stretches the entropy itself (not the
// sentence): PBKDF2-HMAC-SHA512, salt "mnemonic" + password, 2048 rounds,
// the first 32 bytes.
std::expected<std::array<std::uint8_t, 32>, Error> mini_secret_from_entropy(std::span<const std::uint8_t> entropy,
                                                                            std::string_view password);

std::expected<std::array<std::uint8_t, 32>, Error> mini_secret_from_mnemonic(std::string_view phrase,
                                                                             std::string_view password);

}  // namespace vorn::crypto
