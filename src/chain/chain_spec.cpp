/*
 * Fetches the chain specification as text and answers two questions on it: which runtime it
 * selects and how it reads with other boot nodes. The sources are tried in a fixed order, and the
 * first one configured decides: its failure is returned, not passed over for the next. File and
 * download share one UTF-8 scanner, but a file with invalid bytes is refused while a download is
 * repaired. JSON is parsed only by the last two functions, so loading accepts text that is not
 * JSON.
 */
#include "chain/chain_spec.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/http/url.hpp"
#include "platform/json/reader.hpp"
#include "platform/log.hpp"

namespace vorn::chain {

namespace {

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// The length of the valid prefix of a UTF-8 sequence at `i` (its maximal
// subpart when invalid), and whether it is complete.
std::size_t utf8_sequence(std::string_view s, std::size_t i, bool& complete) {
  auto c = static_cast<unsigned char>(s[i]);
  complete = false;
  if (c < 0x80) {
    complete = true;
    return 1;
  }
  std::size_t n = 0;
  // Bounds of the second byte alone. The narrowed ones refuse overlong forms (E0, F0), surrogates
  // (ED) and code points above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, or a lead no valid sequence has, takes one byte; the result is
    // never 0, so the callers' loops advance.
    return 1;
  }
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    unsigned char a = k == 1 ? lo : 0x80, b = k == 1 ? hi : 0xBF;
    // The offending byte is left out, as it may begin the next sequence: E2 82 41 gives 2, and the
    // 41 is then read as "A".
    if (cc < a || cc > b) return k;
  }
  complete = k == n;
  return k;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool complete = false;
    std::size_t n = utf8_sequence(bytes, i, complete);
    if (complete) {
      out.append(bytes.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

std::expected<std::optional<std::string>, Error> load_chain_spec(const UpstreamConfig& config,
                                                                  const SpecDownloader& download) {
  // Blank text counts as not configured and falls through; other text is returned as it stands,
  // untrimmed and without a UTF-8 check.
  if (config.chain_spec_text && !is_blank(*config.chain_spec_text)) return std::optional<std::string>(*config.chain_spec_text);
  if (config.chain_spec_path) {
    const auto& path = *config.chain_spec_path;
    std::string context = fmt::format("read chain spec {}", path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error(context, Error(std::strerror(errno))));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(Error(context, Error("read failed")));
    bool valid = true;
    for (std::size_t i = 0; i < text.size() && valid;) {
      bool complete = false;
      i += utf8_sequence(text, i, complete);
      valid = complete;
    }
    if (!valid) return std::unexpected(Error(context, Error("stream did not contain valid UTF-8")));
    return std::optional<std::string>(std::move(text));
  }
  if (config.chain_spec_url) {
    const std::string& url = *config.chain_spec_url;
    // Messages and the log carry this form; the full URL goes to the download only.
    const std::string shown = http::url_for_log(url);
    if (!download) return std::unexpected(Error(fmt::format("download chain spec {}", shown), Error("no HTTP client")));
    // The download has no time limit of its own.
    log::info(log::kChain, "downloading the chain specification from " + shown);
    auto body = download(url);
    if (!body) {
      const char* what = "download chain spec {}";
      if (body.error().kind == SpecDownloadFailure::Kind::Status) what = "chain spec http status {}";
      if (body.error().kind == SpecDownloadFailure::Kind::Body) what = "read chain spec body {}";
      // The format is picked at run time, hence fmt::runtime; each choice must keep exactly one
      // placeholder, for the URL.
      return std::unexpected(Error(fmt::format(fmt::runtime(what), shown), std::move(body.error().error)));
    }
    return std::optional<std::string>(utf8_lossy(*body));
  }
  return std::optional<std::string>{};
}

bool is_frontier_runtime(settings::RuntimeMode mode, const std::optional<std::string>& spec) {
  if (mode == settings::RuntimeMode::Native) return false;
  if (mode == settings::RuntimeMode::Frontier) return true;
  // With the mode left open the specification decides, and one that is absent or not a JSON object
  // means not Frontier.
  if (!spec) return false;
  auto v = json::parse(*spec);
  if (!v || !v->is_object()) return false;
  // A top-level boolean wins even when false; a flag of another type is ignored and "properties"
  // is looked at next.
  if (const json::Value* flag = v->find("isEthereum"); flag != nullptr && flag->is_bool()) return flag->as_bool();
  if (const json::Value* props = v->find("properties"); props != nullptr) {
    if (const json::Value* flag = props->find("isEthereum"); flag != nullptr && flag->is_bool()) return flag->as_bool();
  }
  return false;
}

std::optional<std::string> set_spec_boot_nodes(std::string_view spec, const std::vector<std::string>& bootnodes) {
  auto v = json::parse(spec);
  if (!v || !v->is_object()) return std::nullopt;
  json::Array nodes;
  nodes.reserve(bootnodes.size());
  for (const auto& b : bootnodes) nodes.emplace_back(b);
  // An empty `bootnodes` still replaces the list, leaving the specification with none.
  v->set("bootNodes", json::Value(std::move(nodes)));
  return json::to_compact(*v);
}

}  // namespace vorn::chain
