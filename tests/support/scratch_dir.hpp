/*
 * Makes a uniquely named folder for one test and deletes it when the object leaves scope. Two
 * helpers read and write whole files as raw bytes, the writer also setting the file's mode.
 */
#pragma once
// A scratch folder per test and whole-file helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::testing {

// Removed with all it holds, whatever permissions a test left on it.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "vorn-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    // Emptying the folder needs its owner rights back first; the error codes keep the destructor
    // from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes, mode_t mode = 0644) {
  {
    // The inner block closes the stream, so the bytes are written out before the mode changes.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(p.c_str(), mode);
}

}  // namespace vorn::testing
