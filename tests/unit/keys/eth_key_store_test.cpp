/*
 * Exercises the Ethereum key store from its text format up to parallel appends on disk. The format
 * tests compare exact text built from record() and material(), whose values depend on one digit
 * and so can be rebuilt wherever they are expected. The file tests run append_eth_key and
 * load_eth_keys in a scratch folder, then look at the bytes, the mode and any leftover files. The
 * concurrency test goes through store_generated_key, which takes a lock and a blocking pool
 * because an append rewrites the whole file. The last test ties a generated address to its public
 * key.
 */
#include <chrono>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "keys/eth_key_store.hpp"
#include "keys_test_support.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/keccak.hpp"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace vorn;
using keys::EthKeyStoreFile;
using keys::StoredEthKeyRecord;
using keys::StoreKeyError;
using vorn::testing::file_mode;
using vorn::testing::other_entries;
using vorn::testing::ScratchDir;
using vorn::testing::slurp;
using vorn::testing::spit;

// Fields have the lengths of real ones, 66, 42 and 132 characters with the prefix, but the three
// values do not belong together as a key. The reader tests accept such records, so reading does
// not check that an address matches its key.
StoredEthKeyRecord record(std::uint64_t ms, char digit) {
  return {ms, "0x" + std::string(64, digit), "0x" + std::string(40, digit), "0x04" + std::string(128, digit)};
}

// Shares its strings with record() for the same digit, which lets a test compare a stored record
// with the material it came from. The zero timestamp is thrown away.
keys::FrontierEthKeyMaterial material(char digit) {
  auto r = record(0, digit);
  return {r.private_key_hex, r.address_hex, r.public_key_uncompressed_hex};
}

std::string pretty(const EthKeyStoreFile& f) {
  std::string out;
  keys::write_eth_key_store_pretty(f, out);
  return out;
}

// The exact bytes of a store with one key: two-space indent, fields in record order and no newline
// at the end. It serves both as expected output of the writer and as input for the reader, so a
// layout change has to keep the two in step.
const std::string kOneKeyFile =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"keys\": [\n"
    "    {\n"
    "      \"generated_at_unix_ms\": 1700000000123,\n"
    "      \"private_key_hex\": \"0x" + std::string(64, 'a') + "\",\n"
    "      \"address_hex\": \"0x" + std::string(40, 'a') + "\",\n"
    "      \"public_key_uncompressed_hex\": \"0x04" + std::string(128, 'a') + "\"\n"
    "    }\n"
    "  ]\n"
    "}";

TEST(EthKeyStoreFormat, PrettyLayout) {
  // An empty list stays on one line as `[]`, unlike a filled one.
  EXPECT_EQ(pretty({1, {}}), "{\n  \"schema_version\": 1,\n  \"keys\": []\n}");
  EXPECT_EQ(pretty({1, {record(1700000000123, 'a')}}), kOneKeyFile);
  // The version is written as given, not forced to 1; an append to a file with another version
  // depends on that.
  const std::string two = pretty({7, {record(1, 'a'), record(2, 'b')}});
  EXPECT_NE(two.find("\"schema_version\": 7,"), std::string::npos);
  EXPECT_NE(two.find("    },\n    {\n      \"generated_at_unix_ms\": 2,"), std::string::npos) << two;
}

TEST(EthKeyStoreFormat, KeygenLayout) {
  EXPECT_EQ(keys::key_material_pretty(material('c')),
            "{\n"
            "  \"private_key_hex\": \"0x" + std::string(64, 'c') + "\",\n"
            "  \"address_hex\": \"0x" + std::string(40, 'c') + "\",\n"
            "  \"public_key_uncompressed_hex\": \"0x04" + std::string(128, 'c') + "\"\n"
            "}");
}

TEST(EthKeyStoreFormat, ReaderAcceptsWhatItMust) {
  const auto a = record(5, 'a');
  // The array form is positional: the version and then the keys, and inside each key the
  // timestamp, private key, address and public key. Swapping two fields of the record would make
  // such files read wrongly without an error, since three of the four are plain strings.
  struct Case {
    std::string text;
    EthKeyStoreFile want;
  } cases[] = {
      {kOneKeyFile, {1, {record(1700000000123, 'a')}}},
      {pretty({7, {a, record(6, 'b')}}), {7, {a, record(6, 'b')}}},
      // Any key order, unknown keys at both levels, the array forms.
      {R"({"extra":{"x":[1]},"keys":[{"address_hex":")" + a.address_hex + R"(","zzz":null,"public_key_uncompressed_hex":")" +
           a.public_key_uncompressed_hex + R"(","private_key_hex":")" + a.private_key_hex +
           R"(","generated_at_unix_ms":5}],"schema_version":3})",
       {3, {a}}},
      {R"([2,[[5,")" + a.private_key_hex + R"(",")" + a.address_hex + R"(",")" + a.public_key_uncompressed_hex +
           R"("]]])",
       {2, {a}}},
      {" {\"schema_version\":1,\"keys\":[]} \n", {1, {}}},
  };
  for (const auto& c : cases) {
    auto got = keys::read_eth_key_store(c.text);
    // Has to stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.text << "\n" << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(EthKeyStoreFormat, ReaderRefusesWhatItMust) {
  // Both fields are required at the top, and all four in a key, in the array form too. A repeated
  // known field is refused, not settled by the last value. The version must fit 32 bits:
  // 4294967296 is 2^32, one too many. A byte order mark, trailing text and a trailing comma fail,
  // and so does invalid UTF-8 even inside a field the reader would otherwise skip.
  const char* cases[] = {
      "",
      "garbage",
      "null",
      "{}",
      R"({"schema_version":1})",
      R"({"keys":[]})",
      R"({"schema_version":1,"keys":[],"keys":[]})",
      R"({"schema_version":-1,"keys":[]})",
      R"({"schema_version":4294967296,"keys":[]})",
      R"({"schema_version":"1","keys":[]})",
      R"({"schema_version":1,"keys":{}})",
      R"({"schema_version":1,"keys":[]} trailing)",
      R"({"schema_version":1,"keys":[{"private_key_hex":"a","address_hex":"b","public_key_uncompressed_hex":"c"}]})",
      R"({"schema_version":1,"keys":[{"generated_at_unix_ms":1,"generated_at_unix_ms":1,"private_key_hex":"a","address_hex":"b","public_key_uncompressed_hex":"c"}]})",
      R"({"schema_version":1,"keys":[{"generated_at_unix_ms":1.5,"private_key_hex":"a","address_hex":"b","public_key_uncompressed_hex":"c"}]})",
      R"({"schema_version":1,"keys":[[1,"a","b"]]})",
      R"({"schema_version":1,"keys":[],})",
      "\xEF\xBB\xBF{\"schema_version\":1,\"keys\":[]}",
      "{\"schema_version\":1,\"keys\":[],\"x\":\"\xFF\"}",
  };
  for (const char* c : cases) EXPECT_FALSE(keys::read_eth_key_store(c)) << c;
}

// Answers sort their fields by name, so the address comes first, while the file and the keygen
// output put the private key before it. The two layouts are not interchangeable.
TEST(EthKeyStoreFormat, AnswerValuesAreSorted) {
  const auto r = record(42, 'c');
  EXPECT_EQ(json::to_compact(keys::stored_keys_to_value({r})),
            R"([{"address_hex":")" + r.address_hex + R"(","generated_at_unix_ms":42,"private_key_hex":")" +
                r.private_key_hex + R"(","public_key_uncompressed_hex":")" + r.public_key_uncompressed_hex + R"("}])");
  EXPECT_EQ(json::to_compact(keys::key_material_to_value(material('c'))),
            R"({"address_hex":")" + r.address_hex + R"(","private_key_hex":")" + r.private_key_hex +
                R"(","public_key_uncompressed_hex":")" + r.public_key_uncompressed_hex + R"("})");
}

TEST(EthKeyStorePath, BesideTheSettingsFile) {
  struct Case {
    const char* settings;
    const char* want;
  } cases[] = {
      {"/home/u/.config/vorn/settings.json", "/home/u/.config/vorn/generated-eth-keys.json"},
      {"conf/settings.json", "conf/generated-eth-keys.json"},
      {"settings.json", "generated-eth-keys.json"},
      {"", "./generated-eth-keys.json"},
      {"/", "./generated-eth-keys.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys::eth_key_store_path(c.settings).string(), c.want) << c.settings;
}

TEST(EthKeyStoreTime, MillisecondsRoundedDownAndNeverBefore1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // 123999 microseconds are 123.999 milliseconds, and the fraction is cut off, giving 123. Times
  // before the epoch are held at 0, since a negative count would turn into a huge unsigned number.
  EXPECT_EQ(keys::unix_ms(epoch + seconds(1700000000) + microseconds(123999)), 1700000000123u);
  EXPECT_EQ(keys::unix_ms(epoch), 0u);
  EXPECT_EQ(keys::unix_ms(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(keys::unix_ms(epoch - hours(24 * 365)), 0u);
}

TEST(EthKeyStoreFile, FirstKeyCreatesAnOwnerOnlyFile) {
  ScratchDir dir;
  const auto path = dir.path() / "nested" / "deeper" / "generated-eth-keys.json";
  // Taken before the append, so it is a lower bound for the timestamp that the store assigns
  // itself.
  const auto before = keys::unix_ms(std::chrono::system_clock::now());
  auto stored = keys::append_eth_key(path, material('1'));
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_GE(stored->generated_at_unix_ms, before);
  EXPECT_EQ(stored->private_key_hex, material('1').private_key_hex);
  // Comparing with the returned record shows that the caller gets exactly what was written, and
  // that a new store starts at version 1.
  EXPECT_EQ(slurp(path), pretty({1, {*stored}}));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_TRUE(other_entries(path.parent_path(), path.filename().string()).empty());
}

TEST(EthKeyStoreFile, AppendKeepsEarlierKeysSchemaAndTightensMode) {
  ScratchDir dir;
  const auto path = dir.path() / "generated-eth-keys.json";
  // Unknown keys are read past and not written back.
  spit(path,
       R"({"schema_version":7,"note":"x","keys":[{"generated_at_unix_ms":5,"private_key_hex":"p","address_hex":"a","public_key_uncompressed_hex":"u","extra":1}]})",
       0644);
  auto stored = keys::append_eth_key(path, material('2'));
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(slurp(path), pretty({7, {{5, "p", "a", "u"}, *stored}}));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(*keys::load_eth_keys(path), (std::vector<StoredEthKeyRecord>{{5, "p", "a", "u"}, *stored}));
}

TEST(EthKeyStoreFile, UnusableStoreIsNeverReplaced) {
  ScratchDir dir;
  // Three ways to be unparsable: not JSON, a key without its timestamp, and an empty file, which
  // does not pass for a new store. Replacing any of them could destroy private keys that someone
  // might still recover by hand, so bytes and mode must both stay as they were.
  const std::string kept_bytes[] = {
      "garbage \xFF not json",
      R"({"schema_version":1,"keys":[{"private_key_hex":"p","address_hex":"a","public_key_uncompressed_hex":"u"}]})",
      "",
  };
  for (const auto& bytes : kept_bytes) {
    const auto path = dir.path() / "generated-eth-keys.json";
    spit(path, bytes, 0644);
    auto stored = keys::append_eth_key(path, material('3'));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, StoreKeyError::Kind::Unparsable);
    EXPECT_EQ(slurp(path), bytes);
    EXPECT_EQ(file_mode(path), 0644u);
    EXPECT_TRUE(other_entries(dir.path(), path.filename().string()).empty());
    // The listing shows no keys for it and does not fail.
    auto listed = keys::load_eth_keys(path);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
  }
  // A folder where the file should be cannot be read: both refuse it.
  const auto folder = dir.path() / "as-folder.json";
  stdfs::create_directory(folder);
  auto stored = keys::append_eth_key(folder, material('3'));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, StoreKeyError::Kind::Unreadable);
  EXPECT_FALSE(keys::load_eth_keys(folder));
  EXPECT_TRUE(stdfs::is_directory(folder));
}

TEST(EthKeyStoreFile, FolderThatCannotBeMadeIsAPersistFailure) {
  ScratchDir dir;
  // A plain file stands where the folder should be, so creating the folder fails. The kind must be
  // Persist, not Unreadable, although nothing can be read through that path either.
  spit(dir.path() / "blocker", "x");
  auto stored = keys::append_eth_key(dir.path() / "blocker" / "generated-eth-keys.json", material('4'));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, StoreKeyError::Kind::Persist);
  EXPECT_FALSE(stored.error().text.empty());
}

// An absent store is a success with an empty list, and listing must not create the folder as an
// append does.
TEST(EthKeyStoreFile, AbsentStoreListsNothingAndStaysAbsent) {
  ScratchDir dir;
  const auto path = dir.path() / "missing" / "generated-eth-keys.json";
  auto listed = keys::load_eth_keys(path);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(stdfs::exists(path.parent_path()));
}

// Each store reads the file, adds a key and writes everything back. Without the lock, two jobs
// could read the same list and the later write would drop the other's key.
TEST(EthKeyStoreFile, ConcurrentGenerationsUnderTheLockAreAllKept) {
  ScratchDir dir;
  const auto path = dir.path() / "generated-eth-keys.json";
  asio::io_context io;
  async::BlockingPool pool(4);
  async::AsyncMutex lock(io.get_executor());
  constexpr int kCount = 12;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCount; ++i) {
    auto m = keys::generate_eth_key_material();
    ASSERT_TRUE(m);
    // The material is copied into the closure because the loop variable is gone before the job
    // runs; the rest is captured by reference and outlives run_threads.
    auto job = [&, m = *m]() -> asio::awaitable<void> {
      auto got = co_await keys::store_generated_key(lock, pool, path, m);
      if (got) ++ok;
    };
    // Passes the closure itself, not a call to it. The coroutine reads its captures from the
    // closure, and co_spawn keeps that alive until the coroutine ends.
    asio::co_spawn(io, std::move(job), asio::detached);
  }
  vorn::testing::run_threads(io);
  pool.join();
  EXPECT_EQ(ok.load(), kCount);
  auto listed = keys::load_eth_keys(path);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kCount));
  // Counting distinct addresses catches a key stored twice in place of a lost one, which the list
  // size alone would miss.
  std::set<std::string> addresses;
  for (const auto& k : *listed) addresses.insert(k.address_hex);
  EXPECT_EQ(addresses.size(), static_cast<std::size_t>(kCount));
  for (std::size_t i = 1; i < listed->size(); ++i) {
    // File order must follow the timestamps. Equal ones are fine, as several appends can fall
    // within one millisecond.
    EXPECT_LE((*listed)[i - 1].generated_at_unix_ms, (*listed)[i].generated_at_unix_ms);
  }
}

TEST(EthKeyMaterial, AddressIsTheKeccakTailOfThePublicKey) {
  for (int i = 0; i < 8; ++i) {
    auto m = keys::generate_eth_key_material();
    ASSERT_TRUE(m);
    // The sizes include `0x`: 32, 20 and 65 bytes give 64, 40 and 130 digits. They hold for every
    // key, so leading zeros must be padded.
    ASSERT_EQ(m->private_key_hex.size(), 66u);
    ASSERT_EQ(m->address_hex.size(), 42u);
    ASSERT_EQ(m->public_key_uncompressed_hex.size(), 132u);
    EXPECT_TRUE(m->public_key_uncompressed_hex.starts_with("0x04"));
    // Drops `0x04`, since the hash covers just the 64 bytes of the two coordinates. Skipping 12 of
    // the 32 digest bytes leaves the 20 of the address.
    auto pub = crypto::from_hex(m->public_key_uncompressed_hex.substr(4));
    ASSERT_TRUE(pub);
    const auto digest = crypto::keccak256(*pub);
    EXPECT_EQ(m->address_hex, "0x" + crypto::to_hex(std::span(digest).subspan(12)));
  }
}

}  // namespace
