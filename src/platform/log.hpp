#pragma once
// Structured log lines on standard output, one per event:
//   2025-01-02T03:04:05.123456Z  INFO vorn_standalone_api: message event=standalone.listen port=8790
// Each target (the logger name, e.g. "vorn_standalone_api::gateway") has its
// own spdlog logger, so a SPDLOG_LEVEL filter such as
// "info,vorn_standalone_api::gateway=warn" applies per target.
// Callers never pass secrets as field values.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace vorn::log {

// A field value. Texts are written bare, as they are, unless they hold white
// space, a control character or a double quote, or are empty: those are
// quoted and escaped, so that a line still splits into its fields. Numbers
// and booleans are bare.
class FieldValue {
 public:
  FieldValue(const char* text) : value_(std::string(text)) {}
  FieldValue(std::string_view text) : value_(std::string(text)) {}
  FieldValue(const std::string& text) : value_(text) {}
  FieldValue(std::string&& text) : value_(std::move(text)) {}
  FieldValue(bool b) : value_(b) {}
  FieldValue(double d) : value_(d) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  FieldValue(I i) : value_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  FieldValue(U u) : value_(static_cast<std::uint64_t>(u)) {}
  // Wei amounts and other 128-bit counts, written bare like any number.
  FieldValue(unsigned __int128 u) : value_(u) {}

  // The value as it appears after "key=".
  std::string render() const;

 private:
  std::variant<std::string, bool, double, std::int64_t, std::uint64_t, unsigned __int128> value_;
};

struct Field {
  std::string_view key;
  FieldValue value;
};

using Fields = std::initializer_list<Field>;

struct Options {
  // The SPDLOG_LEVEL text; "info" applies when it is absent or not a valid filter.
  std::optional<std::string> filter;
  // NO_COLOR: colour is off only when it holds a non-empty value.
  std::optional<std::string> no_color;
  // Where lines go; standard output when null (tests pass their own sink).
  spdlog::sink_ptr sink;
};

// Options from the process environment (SPDLOG_LEVEL, NO_COLOR).
Options options_from_env();

// Whether `filter` is a filter we apply as given: comma-separated entries,
// each a level name or "target=level" (trace, debug, info, warn, warning,
// error, err, critical, off; any case).
bool is_valid_filter(std::string_view filter);

// Installs the log sink and the filter. Start-up calls it once, before
// anything is logged; a later call replaces the sink (tests use that).
void init(const Options& options);

// The logger of one target, created on first use (with default options when
// init was never called).
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// "message key=value key2=\"two words\"": the text after the target on a line.
std::string format_event(std::string_view message, std::span<const Field> fields);
inline std::string format_event(std::string_view message, Fields fields) {
  return format_event(message, std::span<const Field>(fields.begin(), fields.size()));
}

// A line whose fields were gathered at run time (some present only at times).
void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::span<const Field> fields);
inline void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(spdlog::level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(spdlog::level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(spdlog::level::err, target, message, fields);
}

// The log targets of the program.
inline constexpr std::string_view kStartup = "vorn_standalone_api";
inline constexpr std::string_view kGateway = "vorn_standalone_api::gateway";
inline constexpr std::string_view kSubmit = "vorn_standalone_api::submit";
inline constexpr std::string_view kChain = "vorn_standalone_api::upstream::chain";
inline constexpr std::string_view kRelations = "vorn_standalone_api::relations";
inline constexpr std::string_view kAutopilot = "vorn_standalone_api::control::autopilot";
inline constexpr std::string_view kMacros = "vorn_standalone_api::control::macros";

}  // namespace vorn::log
