/*
 * Reads and writes the DNS record file, one compact JSON line per record under <data_dir>/dns. A
 * write streams the newest records into a temporary file through a 64 KiB buffer, syncs it to
 * disk, renames it over the target and then syncs the directory; any failure before the rename
 * removes the temporary file and leaves the old file standing. A load reads line by line with a 1
 * MiB line cap, skips bad lines with a warning and keeps only the newest max_records in a deque.
 * Lines hold wall-clock nanoseconds; records hold monotonic times, converted through the monotonic
 * epoch the caller passes.
 */
#include "modules/dns/dns_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "modules/dns/capture_time.hpp"
#include "utils/atomic_file.hpp"
#include "utils/data_directory.hpp"
#include "utils/file_modes.hpp"
#include "utils/files.hpp"
#include "utils/line_reader.hpp"
#include "utils/log.hpp"
#include "utils/strict_json.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace mp {
namespace {

// Nanoseconds per millisecond, for the millisecond value that timestamp_formatted is built from.
constexpr std::uint64_t kFileNanosPerMilli = 1'000'000;
// The type name that decode errors of a stored line carry.
constexpr std::string_view kStoredRecordName = "struct DnsQueryRecordStorage";
// A record line is a few kilobytes at most (one captured packet of 1500 bytes, escaped): a
// longer line is damage, dropped without holding it whole.
constexpr std::size_t kDnsLineLimit = std::size_t{1} << 20;

Error record_file_error(std::string_view step, const std::filesystem::path& file, int errnum) {
  return os_error(fmt::format("{} {}", step, file.string()), errnum);
}

// write may take fewer bytes than asked, so the loop resumes at `done`; an interrupted call is
// retried.
Result<void> write_record_bytes(int fd, std::string_view bytes, const std::filesystem::path& file) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(record_file_error("Failed to write DNS record to file", file, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Lines gather here and go to the file whenever this much has gathered: a save at a large cap
// holds one buffer and one line, never the file's text whole.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

// The newest `kept` records of `records`, one line each, oldest first.
Result<void> write_record_lines(int fd, const std::filesystem::path& file,
                                const DnsRecordList& records, std::size_t kept,
                                std::int64_t monotonic_epoch_ns) {
  std::string buffer;
  buffer.reserve(kWriteBufferBytes);
  // Starts `kept` records before the end: with 10 records and kept 3 it begins at index 7. kept is
  // at most records.size(), so the iterator stays in range; kept 0 writes nothing.
  for (auto it = records.end() - static_cast<std::ptrdiff_t>(kept); it != records.end(); ++it) {
    buffer += dns_record_line(*it, monotonic_epoch_ns);
    buffer += '\n';
    // The buffer goes out once it reaches 64 KiB, whole, even when the last line took it well past
    // that.
    if (buffer.size() < kWriteBufferBytes) continue;
    if (auto written = write_record_bytes(fd, buffer, file); !written) return written;
    buffer.clear();
    // A line far longer than the buffer grew it: give that back before the next.
    if (buffer.capacity() > 2 * kWriteBufferBytes) {
      // shrink_to_fit drops the oversized allocation, and reserve restores the normal 64 KiB.
      buffer.shrink_to_fit();
      buffer.reserve(kWriteBufferBytes);
    }
  }
  // The remainder below 64 KiB; an empty buffer writes nothing.
  return write_record_bytes(fd, buffer, file);
}

}  // namespace

std::filesystem::path dns_storage_dir(std::string_view data_dir) {
  return std::filesystem::path(data_dir) / "dns";
}

std::filesystem::path dns_records_path(std::string_view data_dir) {
  return dns_storage_dir(data_dir) / "queries.jsonl";
}

std::filesystem::path dns_temporary_path(std::string_view data_dir) {
  // Appending to the path extends the file name itself, giving queries.jsonl.tmp.
  auto temporary = dns_records_path(data_dir);
  temporary += ".tmp";
  return temporary;
}

Result<void> ensure_dns_storage_dir(std::string_view data_dir) {
  const auto directory = dns_storage_dir(data_dir);
  // Checked before lstat, so a symbolic link at the directory's place is refused rather than taken
  // as already there.
  if (auto linked = refuse_linked_directory(directory); !linked) return linked;
  struct stat info {};
  // Anything already at the path is accepted here without checking its type.
  if (::lstat(directory.c_str(), &info) == 0) return {};
  if (const auto error = make_directories(directory)) {
    return std::unexpected(
        Error(fmt::format("Failed to create DNS storage directory: {}", directory.string()),
              {error.message()}));
  }
  return {};
}

Result<void> init_dns_storage(std::string_view data_dir) {
  if (auto made = ensure_dns_storage_dir(data_dir); !made) return made;
  // Left by a save that a crash cut short; no save runs before this.
  if (const auto leftover = dns_temporary_path(data_dir); ::unlink(leftover.c_str()) == 0) {
    logging::get(logging::kStorageDns)->info("Removed stale temporary file {}", leftover.string());
  }
  logging::get(logging::kStorageDns)->debug("DNS storage schema initialized at {}/dns/", data_dir);
  return {};
}

std::string dns_record_line(const DnsQueryRecord& record, std::int64_t monotonic_epoch_ns) {
  const std::uint64_t wall_ns = record_wall_ns(record, monotonic_epoch_ns);
  json::Value line = json::Value::object();
  line["timestamp"] = wall_ns;
  // When the time cannot be formatted, the line still gets a fixed text in place of the local
  // time.
  line["timestamp_formatted"] =
      format_local_ms(wall_ns / kFileNanosPerMilli).value_or("Invalid timestamp");
  line["domain"] = record.domain;
  line["query_type"] = record.query_type;
  line["response_code"] = record.response_code;
  line["source_ip"] = record.source_ip;
  line["destination_ip"] = record.destination_ip;
  line["source_port"] = record.source_port;
  line["destination_port"] = record.destination_port;
  line["transaction_id"] = record.transaction_id;
  line["is_query"] = record.is_query;
  line["response_ips"] = record.response_ips;
  line["response_records"] = record.response_records;
  line["response_time_ms"] =
      record.response_time_ms ? json::Value(*record.response_time_ms) : json::Value(nullptr);
  line["device_mac"] = record.device_mac;
  line["device_name"] = record.device_name;
  return json::dump_compact(line);
}

Result<DnsQueryRecord> parse_dns_record_line(std::string_view line,
                                             std::int64_t monotonic_epoch_ns) {
  auto value = json::parse_strict_json(line);
  if (!value) return std::unexpected(value.error());
  DnsQueryRecord record;
  std::uint64_t wall_ns = 0;
  std::string formatted;
  // timestamp_formatted is read into a local and then dropped: the record's times are rebuilt from
  // timestamp alone.
  auto decoded = json::decode_record(
      *value, kStoredRecordName,
      {json::field("timestamp", wall_ns), json::field("timestamp_formatted", formatted),
       json::field("domain", record.domain), json::field("query_type", record.query_type),
       json::field("response_code", record.response_code),
       json::field("source_ip", record.source_ip),
       json::field("destination_ip", record.destination_ip),
       json::field("source_port", record.source_port),
       json::field("destination_port", record.destination_port),
       json::field("transaction_id", record.transaction_id),
       json::field("is_query", record.is_query), json::field("response_ips", record.response_ips),
       json::field("response_records", record.response_records),
       json::field("response_time_ms", record.response_time_ms),
       json::field("device_mac", record.device_mac),
       json::field("device_name", record.device_name)});
  if (!decoded) return std::unexpected(decoded.error());
  // The file's wall time stays on the record, while the monotonic time is derived from it and may
  // be negative for a capture before this boot.
  record.stored_wall_ns = wall_ns;
  record.timestamp = monotonic_from_wall_ns(wall_ns, monotonic_epoch_ns);
  return record;
}

Result<void> write_dns_records(std::string_view data_dir, const DnsRecordList& records,
                               std::uint64_t max_records, std::int64_t monotonic_epoch_ns) {
  // Checked at every write, so a directory removed while running is made again and a symbolic link
  // put in its place is refused.
  if (auto made = ensure_dns_storage_dir(data_dir); !made) return made;
  const auto target = dns_records_path(data_dir);
  const auto temporary = dns_temporary_path(data_dir);

  auto created = create_temporary_file(temporary);
  if (!created) {
    return std::unexpected(
        os_error(fmt::format("Failed to create temp DNS queries file: {}", temporary.string()),
                 created.error()));
  }
  // The descriptor is owned here from now on and closed by hand below on every path.
  const int fd = created->release();
  // For example, 1200 records with a cap of 1000 keeps the newest 1000.
  const std::size_t kept =
      static_cast<std::size_t>(std::min<std::uint64_t>(records.size(), max_records));
  auto written = write_record_lines(fd, temporary, records, kept, monotonic_epoch_ns);
  // On disk before the rename: a crash right after it must not leave an empty file behind.
  if (written && ::fsync(fd) != 0) {
    written =
        std::unexpected(record_file_error("Failed to flush DNS record file", temporary, errno));
  }
  // Close runs whatever happened before, but its error is reported only when nothing failed
  // earlier.
  if (::close(fd) != 0 && written) {
    written =
        std::unexpected(record_file_error("Failed to close DNS record file", temporary, errno));
  }
  // A part-written file is removed: on a full disk it would keep the space every other
  // write of the daemon needs.
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // errno is saved before unlink can overwrite it.
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(
        os_error(fmt::format("Failed to rename temp file to {}", target.string()), err));
  }
  // The rename has already put the new file in place, so a failed directory sync is only warned
  // about.
  if (auto synced = sync_directory(target.parent_path()); !synced) {
    logging::get(logging::kStorageDns)
        ->warn("Failed to flush the DNS storage directory: {}",
               format_error_inline(synced.error()));
  }
  logging::get(logging::kStorageDns)->debug("Saved {} DNS records to storage", kept);
  return {};
}

Result<std::deque<DnsQueryRecord>> load_dns_records(std::string_view data_dir,
                                                    std::uint64_t max_records,
                                                    std::int64_t monotonic_epoch_ns,
                                                    const std::function<bool()>& stop_requested) {
  const auto log = logging::get(logging::kStorageDns);
  const auto path = dns_records_path(data_dir);
  struct stat info {};
  // Any stat failure, not only a missing file, gives an empty list rather than an error.
  if (::stat(path.c_str(), &info) != 0) {
    log->debug("DNS queries file does not exist: {}", path.string());
    return std::deque<DnsQueryRecord>{};
  }
  const auto unreadable = [&](std::string cause) {
    return std::unexpected(Error(fmt::format("Failed to open DNS queries file: {}", path.string()),
                                 {std::move(cause)}));
  };
  auto file = open_regular_file(path);
  if (!file) return unreadable(file.error().text());

  std::deque<DnsQueryRecord> records;
  std::uint64_t skipped_old = 0;
  std::size_t number = 0;
  LineReader lines(file->get(), kDnsLineLimit);
  for (;;) {
    // The stop is asked before every line, so a stop ends the load within one line's read.
    if (stop_requested && stop_requested()) return fail(std::string(kDnsLoadStopped));
    auto next = lines.next();
    // A read error ends the load as unreadable, and the records read so far are dropped.
    if (!next) return unreadable(os_error_text(next.error()));
    // An empty optional marks the end of the file.
    if (!*next) break;
    ++number;
    // Skipped lines still count in `number`, so every warning names the file's own line number.
    if ((*next)->too_long) {
      log->warn("Failed to read line {} from DNS queries file: {}", number,
                fmt::format("line longer than {} bytes", kDnsLineLimit));
      continue;
    }
    std::string_view line = (*next)->text;
    // A CRLF line end loses its carriage return before the UTF-8 check and the parse.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) {
      log->warn("Failed to read line {} from DNS queries file: {}", number,
                "stream did not contain valid UTF-8");
      continue;
    }
    const auto trimmed = trim(line);
    // Blank lines are skipped without a warning.
    if (trimmed.empty()) continue;
    auto record = parse_dns_record_line(trimmed, monotonic_epoch_ns);
    if (!record) {
      log->warn("Failed to parse DNS record at line {}: {}", number, record.error().message());
      continue;
    }
    records.push_back(std::move(*record));
    // Only the newest are kept: memory stays within the cap whatever the file's length.
    if (records.size() > max_records) {
      records.pop_front();
      ++skipped_old;
    }
  }
  if (skipped_old > 0) {
    log->info("Loaded {} DNS records (skipped {} old records)", records.size(), skipped_old);
  } else {
    log->info("Loaded {} DNS records from storage", records.size());
  }
  return records;
}

}  // namespace mp
