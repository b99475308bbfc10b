/*
 * Reads and writes little-endian binary data in the SCALE encoding, including its variable-length
 * compact integers. Reads go through a cursor over borrowed bytes: take() checks the length and
 * moves the position, and the fixed-width, compact and string readers build on it, handing any
 * error up to the caller. Compact decoding accepts only the shortest form of a value, which is the
 * form the writer emits, so each number has a single accepted encoding.
 */
#include "platform/scale/scale.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::scale {

Error too_few_bytes(std::size_t needed, std::size_t left) {
  return Error(fmt::format("not enough data: {} bytes needed, {} left", needed, left));
}

Error invalid_bool(std::uint8_t byte) { return Error(fmt::format("invalid boolean byte {}", byte)); }

Error non_canonical_compact() { return Error("compact integer is not in canonical form"); }

Result<ByteView> Reader::take(std::size_t n) {
  // Comparing with what is left, instead of adding n to pos_, cannot overflow for a huge n. On
  // failure the position stays where it was.
  if (n > remaining()) return std::unexpected(too_few_bytes(n, remaining()));
  // The view points into the reader's input and owns nothing, so it must not outlive those bytes.
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<void> Reader::skip(std::size_t n) {
  if (n > remaining()) return std::unexpected(too_few_bytes(n, remaining()));
  pos_ += n;
  return {};
}

namespace {
template <typename T>
Result<T> read_le(Reader& r, std::size_t width) {
  auto b = r.take(width);
  if (!b) return std::unexpected(std::move(b.error()));
  u128 v = 0;
  // Goes from the last byte to the first, as the lowest byte comes first in the input: 34 12 gives
  // 0x12, then 0x1234. The cast then narrows to T, so the byte ff read as an i8 is -1.
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | (*b)[i];
  return static_cast<T>(v);
}
}  // namespace

Result<std::uint8_t> Reader::u8() { return read_le<std::uint8_t>(*this, 1); }
Result<std::uint16_t> Reader::u16() { return read_le<std::uint16_t>(*this, 2); }
Result<std::uint32_t> Reader::u32() { return read_le<std::uint32_t>(*this, 4); }
Result<std::uint64_t> Reader::u64() { return read_le<std::uint64_t>(*this, 8); }
Result<u128> Reader::u128_le() { return read_le<u128>(*this, 16); }
Result<std::int8_t> Reader::i8() { return read_le<std::int8_t>(*this, 1); }
Result<std::int16_t> Reader::i16() { return read_le<std::int16_t>(*this, 2); }
Result<std::int32_t> Reader::i32() { return read_le<std::int32_t>(*this, 4); }
Result<std::int64_t> Reader::i64() { return read_le<std::int64_t>(*this, 8); }
Result<i128> Reader::i128_le() { return read_le<i128>(*this, 16); }

Result<bool> Reader::boolean() {
  auto b = u8();
  if (!b) return std::unexpected(std::move(b.error()));
  if (*b > 1) return std::unexpected(invalid_bool(*b));
  return *b == 1;
}

namespace {
// Decodes a compact whose value has at most `max_bytes` bytes in the big form.
Result<u128> read_compact(Reader& r, std::size_t max_bytes, bool exact_u32) {
  // A failure after this byte does not rewind: the reader stays past whatever was consumed.
  auto first = r.u8();
  if (!first) return std::unexpected(std::move(first.error()));
  // The low two bits select the form; the other six hold the value itself, its lowest bits, or a
  // byte count.
  switch (*first & 3) {
    case 0:
      return static_cast<u128>(*first >> 2);
    case 1: {
      auto hi = r.u8();
      if (!hi) return std::unexpected(std::move(hi.error()));
      // Bytes 01 01 make 257, and shifting out the two form bits leaves 64, the smallest value
      // allowed here; anything less fits the one-byte form.
      u128 v = ((static_cast<unsigned>(*hi) << 8) | *first) >> 2;
      if (v < 64) return std::unexpected(non_canonical_compact());
      return v;
    }
    case 2: {
      auto rest = r.take(3);
      if (!rest) return std::unexpected(std::move(rest.error()));
      std::uint32_t x = *first | (static_cast<std::uint32_t>((*rest)[0]) << 8) |
                        (static_cast<std::uint32_t>((*rest)[1]) << 16) |
                        (static_cast<std::uint32_t>((*rest)[2]) << 24);
      u128 v = x >> 2;
      if (v < (1u << 14)) return std::unexpected(non_canonical_compact());
      return v;
    }
    default: {
      // Four value bytes are the most a u32 needs, so the prefix must be exactly 3; a longer
      // length is reported as non-canonical before the size check below.
      if (exact_u32 && *first != 3) return std::unexpected(non_canonical_compact());
      std::size_t n = static_cast<std::size_t>(*first >> 2) + 4;
      if (n > max_bytes) {
        return std::unexpected(Error(fmt::format("compact integer of {} bytes does not fit {} bytes", n, max_bytes)));
      }
      auto b = r.take(n);
      if (!b) return std::unexpected(std::move(b.error()));
      u128 v = 0;
      for (std::size_t i = n; i-- > 0;) v = (v << 8) | (*b)[i];
      // The top byte test alone is not enough for four bytes: 03 00 00 00 01 holds 2^24, which
      // belongs in the four-byte form below 2^30.
      if ((*b)[n - 1] == 0 || v < (u128{1} << 30)) return std::unexpected(non_canonical_compact());
      return v;
    }
  }
}
}  // namespace

Result<u128> Reader::compact() { return read_compact(*this, 16, false); }

Result<std::array<std::uint8_t, 32>> Reader::compact_u256() {
  std::array<std::uint8_t, 32> out{};
  if (empty()) return std::unexpected(too_few_bytes(1, 0));
  // Only peeks, so that compact() can read this same byte again for values of up to 16 bytes.
  std::uint8_t first = data_[pos_];
  if ((first & 3) != 3 || (first >> 2) + 4 <= 16) {
    auto v = compact();
    if (!v) return std::unexpected(std::move(v.error()));
    for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v >> (8 * i));
    return out;
  }
  ++pos_;
  std::size_t n = static_cast<std::size_t>(first >> 2) + 4;
  if (n > 32) return std::unexpected(Error(fmt::format("compact integer of {} bytes does not fit 32 bytes", n)));
  auto b = take(n);
  if (!b) return std::unexpected(std::move(b.error()));
  // Here n is at least 17, so a non-zero top byte already proves that no shorter form would do.
  if ((*b)[n - 1] == 0) return std::unexpected(non_canonical_compact());
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

Result<std::uint64_t> Reader::compact_u64() {
  auto v = read_compact(*this, 8, false);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint64_t>(*v);
}

Result<std::uint32_t> Reader::compact_u32() {
  auto v = read_compact(*this, 4, true);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

Result<std::size_t> Reader::count(std::size_t min_item_size) {
  auto n = compact_u32();
  if (!n) return std::unexpected(std::move(n.error()));
  // At least one byte per item avoids a division by zero and keeps the count within the bytes
  // left.
  std::size_t size = std::max<std::size_t>(min_item_size, 1);
  // Dividing avoids the overflow a multiplication could hit: with 10 bytes left and items of 4, a
  // count of 2 passes and 3 fails. Callers can thus reserve room for the count without a short
  // input announcing billions of items.
  if (*n > remaining() / size) {
    return std::unexpected(Error(fmt::format("announced count {} exceeds the {} bytes left", *n, remaining())));
  }
  return static_cast<std::size_t>(*n);
}

Result<ByteView> Reader::byte_string() {
  auto n = compact_u32();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n > remaining()) {
    return std::unexpected(Error(fmt::format("byte string of length {} exceeds the {} bytes left", *n, remaining())));
  }
  return take(*n);
}

Result<std::string> Reader::string() {
  auto b = byte_string();
  if (!b) return std::unexpected(std::move(b.error()));
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

void Writer::compact(u128 v) {
  if (v < 64) {
    out_.push_back(static_cast<std::uint8_t>(v << 2));
  } else if (v < (1u << 14)) {
    auto x = static_cast<std::uint16_t>((v << 2) | 1);
    u16(x);
  } else if (v < (1u << 30)) {
    auto x = static_cast<std::uint32_t>((v << 2) | 2);
    u32(x);
  } else {
    int n = 0;
    // Counts the significant bytes. Since v is at least 2^30 here, n is 4 to 16 and n - 4 cannot
    // go negative: 2^32 takes 5 bytes and gets the prefix 7.
    for (u128 t = v; t != 0; t >>= 8) ++n;
    out_.push_back(static_cast<std::uint8_t>(((n - 4) << 2) | 3));
    le(v, n);
  }
}

Bytes encode_compact(u128 v) {
  Writer w;
  w.compact(v);
  return std::move(w).take();
}

std::string u128_to_string(u128 v) {
  // Zero would skip the loop below and give an empty string.
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  // The remainders came lowest digit first.
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace vorn::scale
