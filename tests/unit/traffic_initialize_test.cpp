#include "modules/traffic/traffic_module.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/stores/scheduled_limit.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "runtime/blocking_lanes.hpp"
#include "support/history_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::history::kPhone;
// 2026-12-14 10:00:00 UTC, when the module starts.
constexpr std::int64_t kStartMs = 1'765'706'400'000;

// The traffic module over a fresh data directory, initialised as start-up does it.
struct FreshModule {
  TempDir data;
  TrafficModule module;

  explicit FreshModule(bool storage)
      : module(make(storage), std::make_shared<BlockingLanes>(1),
               std::make_shared<test::ManualClock>(kStartMs)) {}
  std::shared_ptr<TrafficContext> make(bool storage) {
    Config options;
    options.common.data_dir = data.path().string();
    options.traffic.enable_traffic = true;
    options.traffic.traffic_enable_storage = storage;
    auto bindings = std::make_shared<HostnameBindings>();
    return std::make_shared<TrafficContext>(make_traffic_context(
        options, bindings, new_device_manager("lan0", InterfaceInfo{}, {}, bindings, false),
        nullptr, std::make_shared<test::ManualClock>(kStartMs)));
  }
  TrafficContext& traffic() { return *module.context(); }
  Result<void> init() { return module.initialize(); }
  void put_ring() {
    HourlyRecord hour;
    hour.ts_start_ms = kStartMs - 3'600'000;
    hour.ts_end_ms = kStartMs;
    hour.wan_rx_bytes = 77;
    fs::create_directories(data.path() / "metrics" / "longterm");
    write_file(data.path() / "metrics" / "longterm" / "020000000001.ring",
               encode_ring_file(kLongTermCapacity, {{1, hour}}));
  }
};

TEST(TrafficInitialize, AFreshDataDirectoryGetsItsFilesAndDefaults) {
  FreshModule m(false);
  ASSERT_TRUE(m.init());
  EXPECT_TRUE(fs::is_directory(m.data.path() / "metrics" / "longterm"));
  EXPECT_EQ(read_file(m.data.path() / "hostname_bindings.txt"), "");
  EXPECT_TRUE(fs::exists(m.data.path() / "rate_limit_policy.txt"));
  EXPECT_FALSE(m.traffic().whitelist_enabled->load());
  EXPECT_TRUE(m.traffic().scheduled_limits->copy().empty());
  EXPECT_TRUE(m.traffic().quota_store->lock()->limits.empty());
}

// A crash between writing a temporary file and renaming it leaves the file; the next start
// removes those of the data directory and of the hourly history, and nothing else.
TEST(TrafficInitialize, StaleTemporaryFilesOfACrashAreRemoved) {
  FreshModule m(true);
  const auto longterm = m.data.path() / "metrics" / "longterm";
  fs::create_directories(longterm);
  const auto own = std::to_string(::getpid());
  const fs::path stale[] = {m.data.path() / ("hostname_bindings.txt.tmp." + own + ".7"),
                            longterm / ("accumulator.json.tmp." + own + ".12")};
  const fs::path kept[] = {m.data.path() / "notes.tmp", longterm / "020000000002.ring.tmp"};
  for (const auto& path : stale) write_file(path, "partial");
  for (const auto& path : kept) write_file(path, "other");
  ASSERT_TRUE(m.init());
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST(TrafficInitialize, TheHistoryIsRestoredOnlyWithStorage) {
  for (bool storage : {false, true}) {
    SCOPED_TRACE(storage ? "storage on" : "storage off");
    FreshModule m(storage);
    m.put_ring();
    ASSERT_TRUE(m.init());
    const auto phone = get_device(*m.traffic().device_manager, kPhone);
    EXPECT_EQ(phone.has_value(), storage);
    if (phone) {
      EXPECT_EQ(phone->bytes.wan_rx, 77u);
    }
    EXPECT_EQ(m.traffic().long_term_store->rings.copy().size(), storage ? 1u : 0u);
  }
}

// A version-4 ring file at start-up: loaded, its device restored, and rewritten as version 5.
// When the rewrite fails, the version-4 file stays exactly as it was (it is still readable by
// the next start) and the ring stays marked for the next flush.
TEST(TrafficInitialize, VersionFourRingIsLoadedThenRewritten) {
  for (const bool rewrite_fails : {false, true}) {
    SCOPED_TRACE(rewrite_fails ? "rewrite fails" : "rewrite succeeds");
    FreshModule m(true);
    const auto longterm = m.data.path() / "metrics" / "longterm";
    fs::create_directories(longterm);
    const auto ring_path = longterm / "020000000001.ring";
    HourlyRecord hour;
    hour.ts_start_ms = kStartMs - 3'600'000;
    hour.ts_end_ms = kStartMs;
    hour.wan_rx_bytes = 77;
    static_assert(sizeof(HourlyRecord) == 256);
    std::string v4("ZHT1\x04\0\0\0\x03\0\0\0", 12);
    v4 += std::string(256, '\0');
    v4.append(reinterpret_cast<const char*>(&hour), sizeof hour);
    v4 += std::string(256, '\0');
    write_file(ring_path, v4);
    if (rewrite_fails) {
      // The rewrite's temporary file (named after this process and thread) cannot be made.
      fs::path temporary = ring_path;
      temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
      fs::create_directory(temporary);
    }
    ASSERT_TRUE(m.init());
    const auto phone = get_device(*m.traffic().device_manager, kPhone);
    ASSERT_TRUE(phone.has_value());
    EXPECT_EQ(phone->bytes.wan_rx, 77u);
    const auto rings = m.traffic().long_term_store->rings.copy();
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings.begin()->second.dirty, rewrite_fails);
    const auto bytes = read_file(ring_path);
    if (rewrite_fails) {
      EXPECT_EQ(bytes, v4);
    } else {
      EXPECT_EQ(bytes.substr(0, 8), std::string("ZHT1\x05\0\0\0", 8));
    }
  }
}

TEST(TrafficInitialize, MalformedFilesThatMustBeWellFormedStopStartUp) {
  struct Row {
    const char* name;
    const char* file;
    std::string bytes;
    std::string error;  // the top message, with {} for the data directory
  };
  const Row rows[] = {
      {"empty quota file", "traffic_quotas.json", "", "failed to parse {}/traffic_quotas.json"},
      {"quota schema 2", "traffic_quotas.json", R"({"schema_version":2,"entries":[]})",
       "unsupported traffic quota schema version 2 in {}/traffic_quotas.json"},
      {"schedule MAC of 12 bytes with a non-hex digit", "rate_limits_schedule.txt",
       "# a\n# b\naabbccddeexz schedule 08:00 09:00 1111111 1 2\n", "invalid mac hex at line 3"},
      // The legacy migration runs inside the initialisation: its failure stops start-up too.
      {"legacy rate limit that is not a number", "rate_limits.txt", "aa:bb:cc:dd:ee:ff 100 1x\n",
       "invalid tx at line 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshModule m(false);
    write_file(m.data.path() / row.file, row.bytes);
    auto done = m.init();
    ASSERT_FALSE(done);
    std::string expected = row.error;
    if (auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, m.data.path().string());
    }
    EXPECT_EQ(done.error().message(), expected);
  }
}

// A migration that cannot write the schedule stops start-up and keeps the legacy file, so the
// next start tries again with nothing lost.
TEST(TrafficInitialize, FailedLegacyMigrationKeepsTheLegacyFile) {
  FreshModule m(false);
  write_file(m.data.path() / "rate_limits.txt", "aa:bb:cc:dd:ee:ff 100 200\n");
  // A directory in the schedule file's place: the replacement cannot rename over it.
  fs::create_directory(m.data.path() / "rate_limits_schedule.txt");
  write_file(m.data.path() / "rate_limits_schedule.txt" / "keep", "");
  EXPECT_FALSE(m.init());
  EXPECT_EQ(read_file(m.data.path() / "rate_limits.txt"), "aa:bb:cc:dd:ee:ff 100 200\n");
}

}  // namespace
}  // namespace mp
