/*
 * Checks that a settings store keeps its shared record and its file in step, through successful,
 * failed and concurrent saves. The fixture owns the io_context on which the coroutines run and a
 * separate two-thread pool that is handed to save_settings. The simple tests go through run(),
 * which drives the io_context on the calling thread; the concurrency test lets four threads drive
 * it and calls run() only after they have joined. numbered() and consistent() are a pair: a field
 * changed in one must change in the other.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "settings/store.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vorn::settings::new_settings_store;
using vorn::settings::SavedSettings;
using vorn::settings::SettingsStore;
using vorn::settings::write_settings_pretty;
using SaveResult = std::expected<void, std::string>;

namespace {

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "vorn-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one coroutine to its end on the test's io_context.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io_, std::move(task), asio::use_future);
    // An io_context that ran out of work stays stopped, and run() would then return at once,
    // leaving get() waiting forever. restart() may only be called while no thread is inside run().
    io_.restart();
    io_.run();
    // get() also rethrows an exception that escaped the coroutine.
    return result.get();
  }

  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A record whose fields all tell the same number, so a torn copy shows.
  static SavedSettings numbered(unsigned n) {
    SavedSettings s;
    s.bind = "127.0.0.1:" + std::to_string(n);
    s.agent_id = std::to_string(n);
    s.spawn_x = n;
    // For n = 27 the letter is 'a' + 1, so the text is 2000 times b, beside port 27, id 27 and
    // spawn_x 27.
    s.personality = std::string(2000, static_cast<char>('a' + n % 26));
    return s;
  }
  static bool consistent(const SavedSettings& s) {
    // The comparisons below dereference these fields, so an unset one must end the check here.
    if (!s.agent_id || !s.spawn_x || !s.bind || !s.personality) return false;
    const unsigned n = *s.spawn_x;
    return *s.agent_id == std::to_string(n) && *s.bind == "127.0.0.1:" + std::to_string(n) &&
           *s.personality == std::string(2000, static_cast<char>('a' + n % 26));
  }

  fs::path dir_;
  asio::io_context io_;
  // Members are destroyed in reverse order, so the pool stops and joins its threads before the
  // io_context goes away.
  asio::thread_pool pool_{2};
};

TEST_F(Store, CopiesShareOneRecordThatASaveReplaces) {
  auto store = new_settings_store(io_.get_executor(), dir_ / "s.json", numbered(1));
  const SettingsStore copy = store;
  EXPECT_EQ(copy.path(), dir_ / "s.json");
  EXPECT_TRUE(run(copy.read_settings_snapshot()) == numbered(1));
  // Neither creating the store nor reading from it writes the file.
  EXPECT_FALSE(fs::exists(dir_ / "s.json"));

  auto saved = run(store.save_settings(pool_, numbered(2)));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(run(copy.read_settings_snapshot()) == numbered(2));
  EXPECT_EQ(read_file(dir_ / "s.json"), *write_settings_pretty(numbered(2)));
}

TEST_F(Store, AFailedSaveLeavesTheRecord) {
  // A folder at the store's path makes the save fail, so the record must still be number 1
  // although number 2 was passed in.
  fs::create_directory(dir_ / "taken");
  auto store = new_settings_store(io_.get_executor(), dir_ / "taken", numbered(1));
  auto saved = run(store.save_settings(pool_, numbered(2)));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("open settings failed: ")) << saved.error();
  EXPECT_TRUE(run(store.read_settings_snapshot()) == numbered(1));
}

// Saves from many coroutines on several threads end with the file and the
// record on the same save, and readers meanwhile only ever see whole records.
TEST_F(Store, ConcurrentSavesAndReads) {
  auto store = new_settings_store(io_.get_executor(), dir_ / "s.json", numbered(0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::atomic<int> failures{0};
  // Must equal the number of savers spawned below. The saver that brings it to zero sets stop;
  // with a higher count the readers would loop forever and io_.run() would not return.
  std::atomic<int> savers_left{4};

  auto reader = [&, store]() -> asio::awaitable<void> {
    while (!stop) {
      if (!consistent(co_await store.read_settings_snapshot())) ++torn;
      ++reads;
      // Posting puts the reader behind work already queued, so savers get the threads between two
      // reads.
      co_await asio::post(io_, asio::use_awaitable);
    }
  };
  // saver(t) starts a coroutine that reads its captures from this lambda object, so the lambda has
  // to outlive the joins below.
  auto saver = [&, store](unsigned t) -> asio::awaitable<void> {
    for (unsigned k = 1; k <= 5; ++k) {
      // The numbers are 1 to 5, 11 to 15, 21 to 25 and 31 to 35: distinct, and none is the initial
      // 0.
      if (!co_await store.save_settings(pool_, numbered(t * 10 + k))) ++failures;
    }
    if (--savers_left == 0) stop = true;
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) done.push_back(asio::co_spawn(io_, reader, asio::use_future));
  for (unsigned t = 0; t < 4; ++t) done.push_back(asio::co_spawn(io_, saver(t), asio::use_future));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io_.run(); });
  for (auto& t : threads) t.join();
  // The joined threads have finished the coroutines, so get() does not wait here; it brings out
  // any exception they threw.
  for (auto& f : done) f.get();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  const SavedSettings last = run(store.read_settings_snapshot());
  EXPECT_TRUE(consistent(last));
  // Which save comes last is left open, but 0 would mean that no save had reached the record.
  EXPECT_NE(*last.spawn_x, 0u);
  EXPECT_EQ(read_file(dir_ / "s.json"), *write_settings_pretty(last));
}

}  // namespace
