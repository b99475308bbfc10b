#include "memory/memory_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "memory/text.hpp"
#include "platform/utf8.hpp"

namespace vorn::memory {

namespace fs = std::filesystem;

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

Error os_error(std::string_view what, const fs::path& path, std::error_code ec) {
  return Error(fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, reporting the failure a destructor would drop.
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return last_error();
    return {};
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

bool is_decimal_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Gives `tmp` the name `dest` unless something holds that name already.
std::error_code link_no_replace(const fs::path& tmp, const fs::path& dest) {
  if (::link(tmp.c_str(), dest.c_str()) == 0) return {};
  int err = errno;
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP) {
    // File systems without hard links.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return {};
    err = errno;
  }
  return {err, std::generic_category()};
}

// Files this process has seen end in a line feed since its last append to
// them; they need no look at their last byte before the next one.
std::mutex line_end_mutex;
std::unordered_set<std::string> line_end_files;

bool line_end_known(const std::string& path) {
  std::lock_guard lock(line_end_mutex);
  return line_end_files.contains(path);
}

void set_line_end_known(const std::string& path, bool known) {
  std::lock_guard lock(line_end_mutex);
  if (known) {
    line_end_files.insert(path);
  } else {
    line_end_files.erase(path);
  }
}

struct AppendFd {
  Fd fd;
  bool readable;  // read access only serves the look at the last byte
};

std::expected<AppendFd, std::error_code> open_for_append(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.ok()) return AppendFd{std::move(fd), true};
  if (errno != EACCES) return std::unexpected(last_error());
  fd = Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.ok()) return AppendFd{std::move(fd), false};
  return std::unexpected(last_error());
}

}  // namespace

void make_owner_only(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
}

std::error_code create_owner_only_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::path made;
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    ec = last_error();
    // A part that cannot be made but is there (a read-only mount above) is fine.
    struct stat st {};
    if (::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ec.clear();
      continue;
    }
    return ec;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) return last_error();
  return {};
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_encode_slice(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return {};
  return hex_encode(std::string_view(reinterpret_cast<const char*>(data), length));
}

std::optional<std::string> hex_decode_utf8(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i]);
    int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

std::string memory_file_name(std::string_view memory_namespace) {
  return hex_encode(memory_namespace) + ".jsonl";
}

std::optional<std::string> namespace_of_memory_file(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || file_name.substr(dot + 1) != "jsonl") return std::nullopt;
  return hex_decode_utf8(file_name.substr(0, dot));
}

std::size_t clamp_memory_window(std::uint64_t configured) {
  if (configured == 0) return 1;
  if (configured > kMaxMemoryWindow) return kMaxMemoryWindow;
  return static_cast<std::size_t>(configured);
}

std::expected<void, std::error_code> append_line_to_file(const fs::path& dir, std::string_view file_name,
                                                         std::string_view line) {
  fs::path path = dir / file_name;
  auto opened = open_for_append(path);
  if (!opened && opened.error() == std::errc::no_such_file_or_directory) {
    // The directory is made only when missing, so a running gateway whose
    // directory was removed creates it again.
    if (auto ec = create_owner_only_dirs(dir)) return std::unexpected(ec);
    opened = open_for_append(path);
  }
  if (!opened) return std::unexpected(opened.error());
  auto& [fd, readable] = *opened;

  // Every append of ours holds the lock until close: a look at the last
  // byte while another append is under way can see a size in the middle of
  // that line and would then end it with a stray line feed.
  const bool locked = ::flock(fd.get(), LOCK_EX) == 0;
  std::string repaired;
  const bool first_use = !line_end_known(path.native());
  // A file made by someone else, or before files were made owner-only.
  if (first_use) make_owner_only(fd.get());
  const bool check = readable && locked && first_use;
  if (check) {
    struct stat st {};
    char last = '\n';
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
      repaired.reserve(line.size() + 1);
      repaired.push_back('\n');
      repaired.append(line);
      line = repaired;
    }
  }

  // One write: appends with O_APPEND to a regular file do not interleave. A
  // short write leaves a cut line that the next append closes off.
  ssize_t n;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const bool whole = n >= 0 && static_cast<std::size_t>(n) == line.size();
  set_line_end_known(path.native(), whole && (check || line_end_known(path.native())));
  if (n < 0) return std::unexpected(last_error());
  if (!whole) return std::unexpected(std::make_error_code(std::errc::io_error));
  if (auto e = fd.close()) return std::unexpected(e);
  return {};
}

std::expected<bool, Error> copy_legacy_memory_file(const fs::path& dir, std::string_view agent_id,
                                                   std::string_view memory_namespace) {
  if (!is_decimal_digits(agent_id)) return false;
  if (!utf8::is_valid(memory_namespace) || trim_unicode_space(memory_namespace).empty()) return false;
  fs::path current = dir / memory_file_name(memory_namespace);
  struct stat st {};
  if (::stat(current.c_str(), &st) == 0) return false;
  // The legacy file is named by the id as it was configured ("07") or by
  // the agent the chain reads ("7"); the configured one is looked for first.
  const std::string_view decimal = agent_id.substr(std::min(agent_id.find_first_not_of('0'), agent_id.size() - 1));
  fs::path legacy = dir / memory_file_name(agent_id);
  if (::stat(legacy.c_str(), &st) != 0) {
    if (decimal == agent_id) return false;
    legacy = dir / memory_file_name(decimal);
    if (::stat(legacy.c_str(), &st) != 0) return false;
  }

  Fd in(::open(legacy.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return std::unexpected(os_error("open", legacy, last_error()));

  // The copy is written under a temporary name (never loaded: its extension is
  // not jsonl) and linked to its name only when complete.
  std::string tmpl = (dir / ".legacy-copy.tmp-XXXXXX").string();
  std::vector<char> tmp_name(tmpl.begin(), tmpl.end());
  tmp_name.push_back('\0');
  Fd out(::mkostemp(tmp_name.data(), O_CLOEXEC));
  if (!out.ok()) return std::unexpected(os_error("create", dir, last_error()));
  fs::path tmp(tmp_name.data());
  struct Cleanup {
    const fs::path& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", legacy, last_error()));
    }
    if (n == 0) break;
    if (auto e = write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) {
      return std::unexpected(os_error("write", tmp, e));
    }
  }
  // Owner-only whatever the legacy file allowed: mkostemp made it so.
  if (::fsync(out.get()) != 0) return std::unexpected(os_error("sync", tmp, last_error()));
  if (auto e = out.close()) return std::unexpected(os_error("close", tmp, e));

  if (auto e = link_no_replace(tmp, current)) {
    // Someone created the namespace's file meanwhile; it is left as it is.
    if (e == std::errc::file_exists) return false;
    return std::unexpected(os_error("link", current, e));
  }
  return true;
}

}  // namespace vorn::memory
