// Something other than a data file in its place: a FIFO, a link to /dev/zero, a directory or a
// regular file past the file's limit. Every loader refuses it as an unreadable file at once,
// without waiting on it or reading without end.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "device/hostname_bindings.hpp"
#include "modules/dns/dns_file.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/history_load.hpp"
#include "modules/traffic/files/legacy_rate_limits.hpp"
#include "modules/traffic/files/schedule_file.hpp"
#include "modules/traffic/files/schedule_startup_reader.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "policy/journal.hpp"
#include "policy/policy_file.hpp"
#include "support/manual_clock.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "utils/files.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using test::SpecialFile;

// What a loader made of the data directory: its error, or what it loaded.
using Loader = std::function<std::string(const fs::path& data_dir)>;

template <typename T>
std::string error_or(const Result<T>& result, std::string loaded) {
  return result ? loaded : format_error_inline(result.error());
}

struct LoaderRow {
  const char* name;
  fs::path file;            // under the data directory
  std::uint64_t oversized;  // bytes past the file's limit
  Loader load;
  // The outcome for a FIFO or a /dev/zero link, a directory, an oversized file; "{path}" stands
  // for the file's path.
  std::string refused;
  std::string directory;
  std::string too_large;
};

std::vector<LoaderRow> special_file_loaders() {
  const std::string is_directory = "Is a directory (os error 21)";
  const auto default_too_large = fmt::format("larger than {} bytes", kDefaultFileLimit);
  return {
      {"policy file", "policies-v1.json", (1 << 20) + 1,
       [](const fs::path& dir) -> std::string {
         policy::SystemPolicyFs fs;
         auto loaded = policy::load_policy_file(fs, dir / "policies-v1.json");
         return loaded ? "loaded" : loaded.error().message;
       },
       "read {path}: not a regular file", "read {path}: " + is_directory,
       "policy file exceeds 1 MiB"},
      {"transaction journal", "transaction-v1.json", policy::kJournalMaxBytes + 1,
       [](const fs::path& dir) -> std::string {
         policy::SystemPolicyFs fs;
         auto loaded = policy::read_transaction_journal(fs, policy::journal_paths(dir));
         return loaded ? "loaded" : loaded.error().message;
       },
       "read transaction journal: not a regular file", "read transaction journal: " + is_directory,
       "transaction journal exceeds 3 MiB"},
      {"hostname bindings", std::string(kHostnameBindingsFile), kDefaultFileLimit + 1,
       [](const fs::path& dir) { return error_or(load_hostname_bindings(dir), "loaded"); },
       "not a regular file", is_directory, default_too_large},
      {"rate-limit schedule", std::string(kScheduleFileName), kDefaultFileLimit + 1,
       [](const fs::path& dir) { return error_or(read_schedule_file_at_startup(dir), "loaded"); },
       "read {path}: not a regular file", "read {path}: " + is_directory,
       "read {path}: " + default_too_large},
      {"legacy rate limits", std::string(kLegacyRateLimitsFileName), kDefaultFileLimit + 1,
       [](const fs::path& dir) { return error_or(migrate_legacy_rate_limits(dir), "loaded"); },
       "read {path}: not a regular file", "read {path}: " + is_directory,
       "read {path}: " + default_too_large},
      {"DNS records", "dns/queries.jsonl", (1 << 20) + 1,
       [](const fs::path& dir) {
         auto loaded = load_dns_records(dir.string(), 10, 0);
         return error_or(loaded, fmt::format("{} records", loaded ? loaded->size() : 0));
       },
       // One line longer than a record can be, dropped on its own.
       "Failed to open DNS queries file: {path}: not a regular file",
       "Failed to open DNS queries file: {path}: " + is_directory, "0 records"},
      {"accumulators", fs::path("metrics/longterm") / kAccumulatorFileName,
       (std::uint64_t{1} << 30) + 1,
       [](const fs::path& dir) {
         LongTermStore store(dir / "metrics/longterm", 8760, 600,
                             std::make_shared<test::ManualClock>(1'700'000'000'000));
         load_accumulators(store);
         return fmt::format("{} accumulators", store.accumulators.copy().size());
       },
       "0 accumulators", "0 accumulators", "0 accumulators"},
  };
}

TEST(SpecialDataFiles, EveryLoaderRefusesThemWithoutWaitingOrReadingWithoutEnd) {
  for (const auto& loader : special_file_loaders()) {
    for (const auto& special : test::kSpecialFiles) {
      SCOPED_TRACE(fmt::format("{} as {}", loader.name, special.name));
      test::TempDir data;
      const auto path = data.path() / loader.file;
      fs::create_directories(path.parent_path());
      test::plant_special_file(path, special.kind, loader.oversized);

      std::string outcome;
      ASSERT_TRUE(test::returns_unaided([&] { outcome = loader.load(data.path()); }, path))
          << "the loader waited on the file";
      const std::string& expected = special.kind == SpecialFile::directory   ? loader.directory
                                    : special.kind == SpecialFile::oversized ? loader.too_large
                                                                             : loader.refused;
      EXPECT_EQ(outcome, fmt::format(fmt::runtime(expected), fmt::arg("path", path.string())));
    }
  }
}

}  // namespace
}  // namespace mp
