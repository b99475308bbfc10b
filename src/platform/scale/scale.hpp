#pragma once
// SCALE primitives: a bounded byte cursor for decoding and an appending
// writer for encoding. Every read checks the bytes left before it takes or
// reserves anything, so hostile input gives an error, never a crash or an
// allocation larger than the input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vorn::scale {

using u128 = unsigned __int128;
using i128 = __int128;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

template <typename T>
using Result = std::expected<T, Error>;

// The codec's own failure texts; callers wrap them in their field levels.
Error too_few_bytes(std::size_t needed, std::size_t left);
Error invalid_bool(std::uint8_t byte);
Error non_canonical_compact();

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Reader {
 public:
  explicit Reader(ByteView bytes) : data_(bytes) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  ByteView rest() const { return data_.subspan(pos_); }

  Result<ByteView> take(std::size_t n);
  Result<void> skip(std::size_t n);
  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> array() {
    auto v = take(N);
    if (!v) return std::unexpected(std::move(v.error()));
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = (*v)[i];
    return out;
  }

  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<u128> u128_le();
  Result<std::int8_t> i8();
  Result<std::int16_t> i16();
  Result<std::int32_t> i32();
  Result<std::int64_t> i64();
  Result<i128> i128_le();
  Result<bool> boolean();

  // Compact integers, canonical form only. A compact of more than 16 value
  // bytes does not fit u128 and is refused here (see skip_compact).
  Result<u128> compact();
  Result<std::uint64_t> compact_u64();
  // The form used for lengths and type ids: at most 32 bits, so the big form
  // must be exactly the byte 3 followed by four bytes.
  Result<std::uint32_t> compact_u32();
  // A canonical compact of up to 32 value bytes (u256), little-endian.
  Result<std::array<std::uint8_t, 32>> compact_u256();

  // A compact count of items of at least `min_item_size` bytes each, checked
  // against the bytes left so that no caller reserves more than the input.
  Result<std::size_t> count(std::size_t min_item_size = 1);
  // Compact length followed by that many bytes.
  Result<ByteView> byte_string();
  Result<std::string> string();

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void u128_le(u128 v) { le(v, 16); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void compact(u128 v);
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) { bytes(as_bytes(s)); }
  void byte_string(ByteView b) {
    compact(b.size());
    bytes(b);
  }
  void string(std::string_view s) { byte_string(as_bytes(s)); }

  std::size_t size() const { return out_.size(); }
  const Bytes& data() const& { return out_; }
  Bytes take() && { return std::move(out_); }
  Bytes& buffer() { return out_; }

 private:
  void le(u128 v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes out_;
};

Bytes encode_compact(u128 v);

std::string u128_to_string(u128 v);

}  // namespace vorn::scale
