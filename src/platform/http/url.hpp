#pragma once
// Percent-decoding, UTF-8 checks and application/x-www-form-urlencoded
// decoding for request targets; the one rule for how a URL is shown.

#include <expected>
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

// The URL (or a text without a scheme, "u:pw@host:port") as the output may
// show it. Hidden, each run as "***": the user information (all before the
// last "@" after the scheme, whatever it holds), every query value (a piece
// without "=" whole), the fragment, each host label that looks like a key,
// and each path segment that looks like a key, holds a dot-separated part that
// does, or is 32 bytes or longer whatever it holds. A key here is 16 or more
// characters of [A-Za-z0-9-_~+=%] holding a digit, or 32 or more of them. The
// scheme, the other host labels, the port, other path segments and query keys
// stay. Where "/", "?" or "#" before that "@" leave open what is user
// information, query or fragment, all that any reading would hide is hidden.
std::string url_for_log(std::string_view url);

// A host name (an IPv6 literal with or without brackets) as url_for_log shows
// it inside a URL: a key as a label is "***". For texts that name a host
// alone, as a resolver's error does.
std::string host_for_log(std::string_view host);

enum class HiddenPartFault {
  OtherOrigin,   // "***" sent for another scheme, host or port than the stored URL's
  NoHiddenPart,  // a "***" that stands where url_for_log(stored) hides nothing
};

// `edited`, a URL typed over url_for_log(stored), with each "***" that stands
// where the shown form hid a part taken back from `stored`: the user
// information, the host, a path segment by its place, a query value by its
// key (the n-th piece of a key for the n-th), the fragment. The rest of
// `edited` stays as sent, and so does a text without "***". Sent back
// exactly as shown, where the shown form hides anything, it is `stored`. A
// key is never moved to another scheme, host or port than the one it was
// typed for.
std::expected<std::string, HiddenPartFault> restore_hidden_parts(std::string_view edited, std::string_view stored);

}  // namespace vorn::http
