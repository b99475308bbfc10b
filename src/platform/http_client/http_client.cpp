/*
 * Runs one blocking HTTP exchange over libcurl, and turns status codes and raw bytes into readable
 * text. A call sets up the library once per process, builds a fresh easy handle, copies the
 * request into its options, performs the transfer and collects the body through a callback into
 * the response. A failed transfer becomes a stage and a message in which the host is shown as the
 * log shows it. HTTP error statuses are ordinary responses here, since libcurl is not told to fail
 * on them. The phrase table and the UTF-8 repair keep no state and are independent of the
 * transfer.
 */
#include "platform/http_client/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/http/url.hpp"

namespace vorn::http_client {

namespace {

// Global setup has to come before any handle is made. The once_flag lets several threads enter
// send together for the first time: one runs the setup and the others wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may call this many times for one body, so each piece is appended. Returning a count
// other than size * n would make libcurl abort the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// curl names the host in its messages ("Could not resolve host: …"), and a
// label of the host may be a key: each naming is shown as the log shows it.
std::string hide_host(std::string message, const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  // CURLU_NON_SUPPORT_SCHEME lets a URL parse even when libcurl has no support for its scheme, so
  // the host can still be found in a message about such a URL.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return message;
  }
  // The host string belongs to libcurl and needs curl_free; copying it first leaves a single place
  // to release it, ahead of the returns below.
  const std::string name(host);
  curl_free(host);
  const std::string shown = http::host_for_log(name);
  if (name.empty() || shown == name) return message;
  // The search resumes behind the inserted text, so the loop moves forward even if the shown form
  // contained the name again.
  for (auto at = message.find(name); at != std::string::npos; at = message.find(name, at + shown.size())) {
    message.replace(at, name.size(), shown);
  }
  return message;
}

}  // namespace

// An HTTP status such as 404 or 502 comes back as a Response, not a Failure, and a redirect is
// returned as it is, because following is not switched on. The request must stay unchanged until
// this returns.
std::expected<Response, Failure> send(const Request& request) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(Failure{Stage::Build, "failed to initialise the HTTP client"});
  CURL* h = curl.get();
  // Zeroed so that an empty buffer after a failure means libcurl wrote no detail; the general text
  // for the code is used then.
  char errbuf[CURL_ERROR_SIZE] = {};
  Response out;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // libcurl does not copy the header list, so the guard must hold it until the transfer is over.
  // With no headers the list is null, which leaves libcurl's own headers in place.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only web protocols: a configured URL must never reach file:// or others.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this libcurl may use signals for timeouts while resolving names, which does not suit a
  // process with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Setting POSTFIELDS selects a POST with a body, and CUSTOMREQUEST then changes only the verb,
    // so PUT or DELETE takes the same path. An empty body is sent with length 0. For GET the body
    // is ignored.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // libcurl keeps only the pointer to the body. The explicit size is needed because the body may
    // hold zero bytes, at which a strlen would stop.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }
  CURLcode rc = curl_easy_perform(h);
  // Stays 0 when no response code was received, which is what tells a Send failure from a Body
  // failure below.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string msg = hide_host(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)), request.url);
    // A status line was received, so the failure happened while reading the body.
    return std::unexpected(Failure{status != 0 ? Stage::Body : Stage::Send, std::move(msg)});
  }
  out.status = static_cast<int>(status);
  return out;
}

// The views point at string literals, so a caller may keep them for as long as it likes.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Copies well-formed sequences unchanged and never reads past the end: a sequence cut off by the
// end of input is treated like any other broken one.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = b(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Only the first continuation byte has a narrowed range. After E0 and F0 it rules out overlong
    // forms, after ED the surrogates, and after F4 code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Replace the longest prefix of a valid sequence (or one bad byte) by one U+FFFD.
    std::size_t j = i + 1;
    // A stray continuation byte, C0, C1 or F5 and above leaves need at 0 and is replaced alone.
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k) {
      unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      // The byte that breaks the sequence is not consumed. E2 82 41 gives one U+FFFD and then "A";
      // E0 80 gives two, since 80 is outside E0's range and is then read as a stray byte.
      if (j >= s.size() || b(j) < l || b(j) > h) {
        ok = false;
        break;
      }
      ++j;
    }
    if (ok) {
      out.append(s.data() + i, j - i);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

}  // namespace vorn::http_client
