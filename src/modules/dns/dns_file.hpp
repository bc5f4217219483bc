#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "modules/dns/dns_record.hpp"
#include "utils/error.hpp"
#include "utils/json_value.hpp"

namespace mp {

// <data_dir>/dns and the record file in it (one compact JSON object per line, oldest first).
std::filesystem::path dns_storage_dir(std::string_view data_dir);
std::filesystem::path dns_records_path(std::string_view data_dir);
// queries.jsonl.tmp beside it, the temporary file of every write.
std::filesystem::path dns_temporary_path(std::string_view data_dir);

// Creates <data_dir>/dns with its parents (make_directories) unless something is
// already there. Errors: "Failed to create DNS storage directory: {}" (the directory), or
// refuse_linked_directory's when a symbolic link is there (checked at every write).
Result<void> ensure_dns_storage_dir(std::string_view data_dir);

// ensure_dns_storage_dir, the removal of a temporary file a crash left (logged at info), then
// the debug line "DNS storage schema initialized at {}/dns/". Runs before any write.
Result<void> init_dns_storage(std::string_view data_dir);

// One line of the record file, without its line end: the sixteen keys in file order, the
// capture time in nanoseconds since the Unix epoch and its local-time text.
std::string dns_record_line(const DnsQueryRecord& record, std::int64_t monotonic_epoch_ns);

// Reads one line of the record file. A time before this boot gives a negative monotonic time;
// the file's own capture time stays with the record. Errors name "struct DnsQueryRecordStorage".
Result<DnsQueryRecord> parse_dns_record_line(std::string_view line,
                                             std::int64_t monotonic_epoch_ns);

// Replaces queries.jsonl with the newest `max_records` of `records`, through queries.jsonl.tmp
// (created afresh, removed when the write fails) flushed to disk before the rename. The lines
// stream to the file through a buffer of a few tens of kilobytes. Errors: "Failed
// to create DNS storage directory: {}", "Failed to create temp DNS queries file: {}", "Failed to
// write DNS record to file", "Failed to rename temp file to {}", each with the system's error as
// its cause; the old file then stands. Logs "Saved {} DNS records to storage" at debug. The caller
// serialises writers.
Result<void> write_dns_records(std::string_view data_dir, const DnsRecordList& records,
                               std::uint64_t max_records, std::int64_t monotonic_epoch_ns);

// The records of queries.jsonl, oldest first, the newest `max_records` kept. The file is read
// line by line, holding one line and the kept records at a time. A missing file gives none; a
// line that is too long, not UTF-8 or not a record is skipped with a warning. Errors: for a
// file that is there but cannot be read (or is no regular file), "Failed to open DNS queries
// file: {}"; kDnsLoadStopped when `stop_requested`, asked between lines, says so.
inline constexpr std::string_view kDnsLoadStopped = "DNS records load stopped";
Result<std::deque<DnsQueryRecord>> load_dns_records(
    std::string_view data_dir, std::uint64_t max_records, std::int64_t monotonic_epoch_ns,
    const std::function<bool()>& stop_requested = {});

}  // namespace mp
