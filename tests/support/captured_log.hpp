/*
 * While an object lives, the program's log writes to its string stream, which tests read whole or
 * filtered by line. Construction and destruction both call log::init, so the setting is global and
 * two captures should not overlap.
 */
#pragma once
// The log lines of one test, kept in memory while it lives.

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "platform/log.hpp"

namespace vorn::testing {

class CapturedLog {
 public:
  // `filter` as SPDLOG_LEVEL gives it.
  explicit CapturedLog(std::string filter = "info") {
    log::Options options;
    options.filter = std::move(filter);
    options.no_color = "1";
    // The sink keeps a reference to the stream, hence no copying; true flushes after each message.
    options.sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true);
    log::init(options);
  }
  ~CapturedLog() { log::init(log::Options{}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const { return out_.str(); }
  std::vector<std::string> lines_with(std::string_view needle) const {
    std::vector<std::string> found;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      // An empty needle matches every line.
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::ostringstream out_;
};

}  // namespace vorn::testing
