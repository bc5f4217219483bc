// Something other than a data file in its place: a FIFO, a symbolic link (to /dev/zero, or to
// another user's private file), a directory or a regular file past the file's limit. Every
// loader refuses it as an unreadable file at once, without waiting on it, reading without end
// or reading through the link; a rewrite never copies what a link points to into the data
// directory, and a linked directory inside the data directory receives nothing.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <set>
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
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/stores/scheduled_limit.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "modules/traffic/traffic_init.hpp"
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
  // The outcome for a FIFO, a symbolic link, a directory, an oversized file; "{path}" stands
  // for the file's path.
  std::string refused;
  std::string linked;
  std::string directory;
  std::string too_large;
};

constexpr std::int64_t kNowMs = 1'700'000'000'000;

// The traffic module's settings cells and quota store over `dir`, as the module creates them.
TrafficContext settings_context(const fs::path& dir) {
  TrafficContext context;
  context.options.common.data_dir = dir.string();
  context.scheduled_limits = make_shared_guarded<std::vector<ScheduledLimit>>();
  context.rate_limit_whitelist = make_shared_guarded<std::set<MacAddress>>();
  context.whitelist_enabled = std::make_shared<std::atomic<bool>>(false);
  context.default_wan_rate_limits = make_shared_guarded<WanRateLimits>();
  context.quota_store = std::make_shared<QuotaStore>(dir, kNowMs);
  return context;
}

// Whether `dir` holds something named "<name>.unreadable-<ms>".
bool moved_aside(const fs::path& dir, std::string_view name) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(fmt::format("{}.unreadable-", name))) {
      return true;
    }
  }
  return false;
}

std::vector<LoaderRow> special_file_loaders() {
  const std::string is_directory = "Is a directory (os error 21)";
  const std::string link = "a symbolic link, not followed";
  const auto default_too_large = fmt::format("larger than {} bytes", kDefaultFileLimit);
  return {
      {"policy file", "policies-v1.json", (1 << 20) + 1,
       [](const fs::path& dir) -> std::string {
         policy::SystemPolicyFs fs;
         auto loaded = policy::load_policy_file(fs, dir / "policies-v1.json");
         return loaded ? "loaded" : loaded.error().message;
       },
       "read {path}: not a regular file", "read {path}: " + link, "read {path}: " + is_directory,
       "policy file {path} exceeds 1 MiB"},
      {"transaction journal", "transaction-v1.json", policy::kJournalMaxBytes + 1,
       [](const fs::path& dir) -> std::string {
         policy::SystemPolicyFs fs;
         auto loaded = policy::read_transaction_journal(fs, policy::journal_paths(dir));
         return loaded ? "loaded" : loaded.error().message;
       },
       "read transaction journal: not a regular file", "read transaction journal: " + link,
       "read transaction journal: " + is_directory, "transaction journal exceeds 3 MiB"},
      {"hostname bindings", std::string(kHostnameBindingsFile), kDefaultFileLimit + 1,
       [](const fs::path& dir) { return error_or(load_hostname_bindings(dir), "loaded"); },
       "read {path}: not a regular file", "read {path}: " + link, "read {path}: " + is_directory,
       "read {path}: " + default_too_large},
      {"rate-limit schedule", std::string(kScheduleFileName), kDefaultFileLimit + 1,
       [](const fs::path& dir) { return error_or(read_schedule_file_at_startup(dir), "loaded"); },
       "read {path}: not a regular file", "read {path}: " + link, "read {path}: " + is_directory,
       "read {path}: " + default_too_large},
      {"legacy rate limits", std::string(kLegacyRateLimitsFileName), kDefaultFileLimit + 1,
       [](const fs::path& dir) { return error_or(migrate_legacy_rate_limits(dir), "loaded"); },
       "read {path}: not a regular file", "read {path}: " + link, "read {path}: " + is_directory,
       "read {path}: " + default_too_large},
      // Never lost: the file is moved aside before the next save writes one in its place.
      {"rate-limit settings", "rate_limit_policy.txt", kDefaultFileLimit + 1,
       [](const fs::path& dir) -> std::string {
         auto context = settings_context(dir);
         load_rate_limit_settings(context);
         const bool defaults = !context.whitelist_enabled->load() &&
                               context.rate_limit_whitelist->copy().empty() &&
                               context.default_wan_rate_limits->copy() == WanRateLimits{};
         if (!defaults) return "settings read";
         if (fs::exists(fs::symlink_status(dir / "rate_limit_policy.txt"))) return "file kept";
         return moved_aside(dir, "rate_limit_policy.txt") ? "defaults, file moved aside"
                                                          : "defaults, file gone";
       },
       "defaults, file moved aside", "defaults, file moved aside", "defaults, file moved aside",
       "defaults, file moved aside"},
      {"quota state", "traffic_quotas.json", kDefaultFileLimit + 1,
       [](const fs::path& dir) {
         auto context = settings_context(dir);
         return error_or(load_quota_state(context, test::ManualClock(kNowMs)), "loaded");
       },
       "failed to read {path}: read {path}: not a regular file",
       "failed to read {path}: read {path}: " + link,
       "failed to read {path}: read {path}: " + is_directory,
       "failed to read {path}: read {path}: " + default_too_large},
      {"DNS records", "dns/queries.jsonl", (1 << 20) + 1,
       [](const fs::path& dir) {
         auto loaded = load_dns_records(dir.string(), 10, 0);
         return error_or(loaded, fmt::format("{} records", loaded ? loaded->size() : 0));
       },
       "Failed to open DNS queries file: {path}: not a regular file",
       "Failed to open DNS queries file: {path}: " + link,
       "Failed to open DNS queries file: {path}: " + is_directory,
       // One line longer than a record can be, dropped on its own.
       "0 records"},
      {"accumulators", fs::path("metrics/longterm") / kAccumulatorFileName,
       (std::uint64_t{1} << 30) + 1,
       [](const fs::path& dir) {
         LongTermStore store(dir / "metrics/longterm", 8760, 600,
                             std::make_shared<test::ManualClock>(kNowMs));
         load_accumulators(store);
         return fmt::format("{} accumulators", store.accumulators.copy().size());
       },
       "0 accumulators", "0 accumulators", "0 accumulators", "0 accumulators"},
  };
}

const std::string& expected_outcome(const LoaderRow& loader, SpecialFile kind) {
  switch (kind) {
    case SpecialFile::fifo:
      return loader.refused;
    case SpecialFile::dev_zero_link:
    case SpecialFile::private_file_link:
      return loader.linked;
    case SpecialFile::directory:
      return loader.directory;
    case SpecialFile::oversized:
      return loader.too_large;
  }
  return loader.refused;
}

// Whether any file under `dir` (links not followed) holds `text`; the planted oversized files
// are passed over, as a copy would be small.
bool any_file_holds(const fs::path& dir, std::string_view text) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_symlink() || !entry.is_regular_file() || entry.file_size() > (1 << 20)) continue;
    if (test::read_file(entry.path()).find(text) != std::string::npos) return true;
  }
  return false;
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
      EXPECT_EQ(outcome, fmt::format(fmt::runtime(expected_outcome(loader, special.kind)),
                                     fmt::arg("path", path.string())));
      EXPECT_FALSE(any_file_holds(data.path(), test::kPrivateFileText));
    }
  }
}

// A binding change rewrites the bindings file from what it reads: it must refuse what it cannot
// read as a bindings file, say which file and what it was doing, and leave it as it stands.
TEST(SpecialDataFiles, ABindingChangeRefusesThemNamingTheFileAndCopiesNothing) {
  const auto mac = *parse_mac_address("aa:bb:cc:dd:ee:01");
  for (const auto& special : test::kSpecialFiles) {
    SCOPED_TRACE(special.name);
    test::TempDir data;
    const auto path = data.path() / kHostnameBindingsFile;
    test::plant_special_file(path, special.kind, kDefaultFileLimit + 1);
    const auto before = fs::symlink_status(path).type();

    HostnameBindings bindings;
    Result<void> saved;
    ASSERT_TRUE(test::returns_unaided(
        [&] { saved = bind_hostname(bindings, data.path(), mac, "tv"); }, path))
        << "the change waited on the file";
    EXPECT_FALSE(saved.has_value());
    const std::string fault = special.kind == SpecialFile::fifo ? "not a regular file"
                              : special.kind == SpecialFile::directory
                                  ? "Is a directory (os error 21)"
                              : special.kind == SpecialFile::oversized
                                  ? fmt::format("larger than {} bytes", kDefaultFileLimit)
                                  : "a symbolic link, not followed";
    EXPECT_EQ(saved ? "saved" : saved.error().message(),
              fmt::format("Failed to save hostname binding for aa:bb:cc:dd:ee:01: read {}: {}",
                          path.string(), fault));
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    EXPECT_FALSE(any_file_holds(data.path(), test::kPrivateFileText));
    if (special.kind == SpecialFile::private_file_link) {
      EXPECT_EQ(test::read_file(test::private_file()), test::kPrivateFileText);
      struct stat info {};
      ASSERT_EQ(::stat(test::private_file().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
}

// The data directory itself may be a link: the user chose it. A directory inside it that is a
// link is refused before anything is created or written through it.
TEST(SpecialDataFiles, ALinkedDirectoryInsideTheDataDirectoryReceivesNothing) {
  const std::string refused =
      "{linked} is a symbolic link: links inside the data directory are not "
      "followed";
  struct Row {
    const char* name;
    fs::path linked;  // under the data directory; empty: the data directory itself
    std::function<std::string(const fs::path& data_dir)> act;
    std::string outcome;  // "{data}" and "{linked}" stand for those paths
  };
  const auto traffic_files = [](const fs::path& data_dir) {
    return error_or(ensure_traffic_storage_files(data_dir), "created");
  };
  const auto dns_files = [](const fs::path& data_dir) -> std::string {
    if (auto made = init_dns_storage(data_dir.string()); !made) {
      return format_error_inline(made.error());
    }
    return error_or(write_dns_records(data_dir.string(), {}, 10, 0), "created");
  };
  const Row rows[] = {
      {"dns/ at start-up", "dns", dns_files, refused},
      {"dns/ at a save", "dns",
       [](const fs::path& data_dir) {
         return error_or(write_dns_records(data_dir.string(), {}, 10, 0), "created");
       },
       refused},
      {"metrics/", "metrics", traffic_files,
       "Failed to create metrics dir under {data}: " + refused},
      {"metrics/longterm/", "metrics/longterm", traffic_files,
       "Failed to create longterm metrics dir under {data}: " + refused},
      {"the data directory itself, for the traffic files", "", traffic_files, "created"},
      {"the data directory itself, for the DNS file", "", dns_files, "created"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir root;
    test::TempDir outside;
    fs::path data_dir = root.path() / "data";
    if (row.linked.empty()) {
      fs::create_symlink(outside.path(), data_dir);
    } else {
      fs::create_directories((data_dir / row.linked).parent_path());
      fs::create_symlink(outside.path(), data_dir / row.linked);
    }
    const std::string outcome = row.act(data_dir);
    EXPECT_EQ(outcome, fmt::format(fmt::runtime(row.outcome), fmt::arg("data", data_dir.string()),
                                   fmt::arg("linked", (data_dir / row.linked).string())));
    if (!row.linked.empty()) {
      EXPECT_EQ(test::list_directory(outside.path()), std::vector<std::string>{});
    } else {
      EXPECT_NE(test::list_directory(outside.path()), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace mp
