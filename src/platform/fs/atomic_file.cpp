/*
 * Writes go to a temporary file whose name carries the process id and a counter, and the cleanup
 * reads that same name back to decide whether its writer is gone. The building of names in
 * temp_stem and their parsing in temp_file_pid must therefore change together. During a write, Fd
 * and TempFile undo the work on every early return, until the rename succeeds and the temporary
 * file is kept. System call failures are returned as error codes taken from errno.
 */
#include "platform/fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <utility>

namespace vorn::files {

namespace stdfs = std::filesystem;

namespace {

std::error_code os_error(int err) { return {err, std::system_category()}; }

// Sole owner of a descriptor, closed at the end of the scope. A negative value means there is
// nothing to close, so a failed open can be wrapped directly.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership, so the destructor does not close the number a second time; by then another
  // thread may have been given the same number.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(stdfs::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const stdfs::path& path() const { return path_; }
  // An empty path disarms the destructor. Call it only once the rename has succeeded.
  void keep() { path_.clear(); }

 private:
  stdfs::path path_;
};

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // A write that takes nothing would loop for ever.
    if (n == 0) return std::unexpected(os_error(EIO));
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// ".settings.json.tmp-". Built by appending: g++ 12 takes `"." + name` for
// a copy of unbounded size (-Wstringop-overflow).
std::string temp_prefix(std::string_view target_name) {
  std::string prefix = ".";
  prefix.append(target_name).append(".tmp-");
  return prefix;
}

// ".settings.json.tmp-4242-": the names of one process's temporary files for
// a target, which end in a counter.
std::string temp_stem(const stdfs::path& target, pid_t pid) {
  std::string stem = temp_prefix(target.filename().string());
  stem.append(std::to_string(pid)).push_back('-');
  return stem;
}

// The process id of a temporary file of `target_name`; none for other names.
std::optional<pid_t> temp_file_pid(std::string_view name, std::string_view target_name) {
  const std::string prefix = temp_prefix(target_name);
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  // What is left must read like "4242-7". A missing id, dash or counter means the file is not one
  // of ours and must not be removed.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  const std::string_view counter = name.substr(dash + 1);
  if (counter.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // The number has to fill everything up to the dash, so "42x-7" is refused. Zero is refused too,
  // because kill would take it for a process group.
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and only tests whether the process exists. Our own id counts as dead,
// since before the first write such a file can only come from an earlier process.
bool process_alive(pid_t pid) {
  if (pid == ::getpid()) return false;
  // EPERM: alive, under another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::size_t remove_dead_temp_files(std::span<const stdfs::path> targets) {
  // Grouping by folder lists each folder once however many targets it holds, and the set drops
  // repeated names.
  std::map<stdfs::path, std::set<std::string>> by_folder;
  for (const auto& target : targets) {
    const stdfs::path parent = target.parent_path();
    by_folder[parent.empty() ? stdfs::path(".") : parent].insert(target.filename().string());
  }
  std::size_t removed = 0;
  for (const auto& [folder, names] : by_folder) {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    // The error_code forms do not throw on a listing failure: a folder that cannot be opened or
    // read further ends this loop, and the next folder is tried.
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      for (const auto& name : names) {
        const auto pid = temp_file_pid(entry, name);
        if (!pid || process_alive(*pid)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
        // The entry has been dealt with, even if the unlink failed, so the other names need no
        // test.
        break;
      }
    }
  }
  return removed;
}

std::expected<std::optional<std::string>, std::error_code> read_whole_file(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOTDIR means that a part of the path above the file is not a folder, which counts as absent
    // too.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(os_error(errno));
  }
  std::string text;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A folder can be opened read-only, so a folder in the file's place shows up here, as a
      // failed read.
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return text;
}

std::expected<void, std::error_code> create_parent_dirs(const stdfs::path& path) {
  const stdfs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, WriteFailure> write_file_atomic(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  using Step = WriteFailure::Step;
  // The errno is passed as an argument, so it is read before the guards' destructors run their own
  // system calls and could change it.
  auto failed = [](Step step, int err) { return std::unexpected(WriteFailure{step, os_error(err)}); };
  // Beside the target, so that the rename stays on one file system.
  static std::atomic<unsigned> counter{0};
  const stdfs::path parent = path.parent_path();
  const stdfs::path dir = parent.empty() ? stdfs::path(".") : parent;
  const std::string stem = temp_stem(path, ::getpid());
  int raw_fd = -1;
  stdfs::path temp_path;
  // The shared counter gives concurrent writers in this process different names. A name already
  // taken, say by a leftover file, moves on to the next number; any other error ends the attempts
  // at once.
  for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
    temp_path = dir / (stem + std::to_string(counter.fetch_add(1)));
    // O_EXCL makes the open fail on an existing file or link instead of writing into it.
    raw_fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw_fd < 0 && errno != EEXIST) break;
  }
  if (raw_fd < 0) return failed(Step::Open, errno);
  Fd fd(raw_fd);
  TempFile temp(temp_path);
  // The umask could have taken bits away; the mode is exact.
  if (::fchmod(fd.get(), mode) != 0) return failed(Step::Open, errno);
  if (auto w = write_all(fd.get(), bytes); !w) return std::unexpected(WriteFailure{Step::Write, w.error()});
  // The data must reach the disk before the rename; otherwise a power loss could leave the
  // target's name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return failed(Step::Sync, errno);
  // Closed by hand because close can still report a write error, which the destructor would drop.
  if (::close(fd.release()) != 0) return failed(Step::Sync, errno);
  if (::rename(temp.path().c_str(), path.c_str()) != 0) return failed(Step::Rename, errno);
  temp.keep();
  // Makes the rename durable; the new file is already whole, so a folder
  // that cannot be synced does not fail the write.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return {};
}

}  // namespace vorn::files
