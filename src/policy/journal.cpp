/*
 * Stores and loads the single transaction record through a PolicyFs. A write goes to a temporary
 * file that is flushed and renamed over the journal, and then the directory is flushed. A failure
 * up to the rename removes the temporary file, and every error message begins with the step that
 * failed. journal_write_landed relies on that prefix to tell a directory-flush failure, after
 * which the new record is already in place, from earlier failures. Reads tell a missing file (no
 * record) apart from every other failure, and check the size before reading.
 */
#include "policy/journal.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "policy/policy_json.hpp"
#include "utils/error.hpp"
#include "utils/strict_json.hpp"

namespace mp::policy {
namespace {

PolicyError journal_unavailable(std::string message) {
  return policy_error(PolicyErrorCode::unavailable, std::move(message));
}

constexpr std::string_view kSyncJournalDirectory = "sync journal directory";

// The message is "<step>: <os error text>", so the step text is the prefix that
// journal_write_landed tests.
std::unexpected<PolicyError> journal_step_failed(std::string_view step, int errnum) {
  return std::unexpected(journal_unavailable(fmt::format("{}: {}", step, os_error_text(errnum))));
}

}  // namespace

JournalPaths journal_paths(const std::filesystem::path& data_dir) {
  auto path = data_dir / "transaction-v1.json";
  auto temp = path;
  // replace_extension swaps ".json" for ".json.tmp", giving transaction-v1.json.tmp beside the
  // journal.
  temp.replace_extension("json.tmp");
  return JournalPaths{std::move(path), std::move(temp)};
}

std::string encode_transaction_journal(const TransactionRecord& record) {
  return to_pretty_text(to_json(record));
}

std::expected<void, PolicyError> write_transaction_journal(PolicyFs& fs, const JournalPaths& paths,
                                                           const TransactionRecord& record) {
  const auto parent = paths.path.parent_path();
  // A bare file name has no directory to create or flush, so it is refused outright.
  if (parent.empty())
    return std::unexpected(journal_unavailable("transaction journal path has no parent"));
  if (auto made = fs.create_directories(parent); !made) {
    return journal_step_failed("create journal directory", made.error());
  }
  const auto text = encode_transaction_journal(record);
  auto handle = fs.open_for_write(paths.temp);
  if (!handle) return journal_step_failed("open temporary journal", handle.error());
  // A temporary file that is not renamed is removed, so a full disk gets its space back.
  std::optional<std::pair<std::string_view, int>> failed;
  {
    // The handle is confined to this block, so its scope ends before the rename or the removal of
    // the temporary file.
    FsHandle file(fs, *handle);
    if (auto wrote = fs.write_all(file.get(), text); !wrote) {
      failed = {"write transaction journal", wrote.error()};
    } else if (auto synced = fs.sync(file.get()); !synced) {
      // Sync runs only after a complete write; whichever step fails first is the one reported.
      failed = {"write transaction journal", synced.error()};
    }
  }
  if (!failed) {
    if (auto moved = fs.rename(paths.temp, paths.path); !moved) {
      failed = {"replace transaction journal", moved.error()};
    }
  }
  if (failed) {
    // Only failures up to and including the rename remove the temporary file; after a successful
    // rename the temporary name no longer exists.
    fs.remove_temporary(paths.temp);
    return journal_step_failed(failed->first, failed->second);
  }
  // The new record already sits at the journal path here; only its durability is in doubt, which
  // is the case journal_write_landed detects.
  if (auto synced = fs.sync_directory(parent); !synced) {
    return journal_step_failed(kSyncJournalDirectory, synced.error());
  }
  return {};
}

bool journal_write_landed(const PolicyError& error) {
  // Matches on the message prefix, so it holds only as long as journal_step_failed puts the step
  // first.
  return error.message.starts_with(kSyncJournalDirectory);
}

std::expected<std::optional<TransactionRecord>, PolicyError> read_transaction_journal(
    PolicyFs& fs, const JournalPaths& paths) {
  auto size = fs.file_size(paths.path);
  if (!size) {
    if (size.error() == ENOENT) return std::optional<TransactionRecord>{};
    // A journal we cannot look at may hold an unfinished transaction: never start as if it
    // were absent.
    return journal_step_failed("read transaction journal", size.error());
  }
  // Refused before reading, so that a huge file is never loaded whole.
  if (*size > kJournalMaxBytes)
    return std::unexpected(journal_unavailable("transaction journal exceeds 3 MiB"));
  auto bytes = fs.read_file(paths.path, kJournalMaxBytes);
  // The file may grow between the size check and the read; a file that grew past the cap gets the
  // same error as one refused up front.
  if (!bytes && bytes.error().kind == FileFault::Kind::too_large) {
    return std::unexpected(journal_unavailable("transaction journal exceeds 3 MiB"));
  }
  if (!bytes) {
    return std::unexpected(
        journal_unavailable(fmt::format("read transaction journal: {}", bytes.error().text())));
  }
  auto value = json::parse_strict_json(*bytes);
  // A parse error and a decode error take the same path, and both are reported under "decode
  // transaction journal".
  auto record = value ? decode_transaction_record(*value)
                      : Result<TransactionRecord>(std::unexpected(value.error()));
  if (!record) {
    return std::unexpected(journal_unavailable(
        fmt::format("decode transaction journal: {}", record.error().message())));
  }
  return std::optional<TransactionRecord>(std::move(*record));
}

}  // namespace mp::policy
