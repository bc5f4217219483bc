#pragma once

// transaction-v1.json: the latest policy transaction as one pretty JSON record, rewritten whole
// (through transaction-v1.json.tmp, flushed, renamed, directory flushed) at every stage.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "policy/policy_error.hpp"
#include "policy/policy_fs.hpp"
#include "policy/policy_records.hpp"

namespace mp::policy {

// The largest journal read at start-up. A record holds two snapshots the policy file accepts
// (up to 1 MiB each as the file writes them; one loaded from a compact file grows by its
// indentation, at most 262 bytes for each of its 1,024 policies), the reason of a rollback
// (a mismatch text naming every entry of two full kernel states stays under 512 KiB) and a few
// short texts. 2 MiB left no room for the reason once both snapshots passed 0.75 MiB.
inline constexpr std::uint64_t kJournalMaxBytes = 3 * 1024 * 1024;

struct JournalPaths {
  std::filesystem::path path;
  std::filesystem::path temp;
};

// <data_dir>/transaction-v1.json and its ".json.tmp" sibling.
JournalPaths journal_paths(const std::filesystem::path& data_dir);

// The file text of a record.
std::string encode_transaction_journal(const TransactionRecord& record);

std::expected<void, PolicyError> write_transaction_journal(PolicyFs& fs, const JournalPaths& paths,
                                                           const TransactionRecord& record);

// Whether a failed write had already put its record in place (only the directory flush that
// makes the rename durable failed), so that the journal may now say what the engine has not done.
bool journal_write_landed(const PolicyError& error);

// No record when there is no journal file; any other failure to read it is an error.
std::expected<std::optional<TransactionRecord>, PolicyError> read_transaction_journal(
    PolicyFs& fs, const JournalPaths& paths);

}  // namespace mp::policy
