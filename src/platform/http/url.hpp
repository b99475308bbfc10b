#pragma once
// Percent-decoding, UTF-8 checks and application/x-www-form-urlencoded
// decoding for request targets.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::http {

// Decodes every "%" followed by two hex digits; any other "%" stays as it is.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

bool is_utf8(std::string_view bytes);

// Replaces each maximal ill-formed subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&" (empty pieces skipped), then at the first "=" (none: empty
// value); in both halves "+" becomes a space, percent escapes are decoded and
// bytes that are not UTF-8 become U+FFFD. Pairs keep their order.
FormPairs decode_form(std::string_view query);

// The URL as the output may show it: user information before the host
// ("user:password@", or an API key in its place) becomes "***@", and every
// query value becomes "***" ("?token=***&b=***"; a piece without "=" is
// hidden whole). The scheme, host, port, path, query keys and fragment stay.
std::string url_for_log(std::string_view url);

}  // namespace vorn::http
