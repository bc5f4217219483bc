/*
 * Turns one captured DNS frame into a stored query record and, on request, a one-line summary.
 * process_dns_packet decodes the message and fills the response fields. hold_or_store_dns_record
 * then either stores the record at once, when the device directory's current tables answer its LAN
 * address, or holds it in the context's deque until a later table lands. store_held_dns_records is
 * the drain's tick that never waits, and store_all_held_dns_records flushes every held record at
 * stop. Held records are always judged before a new record is looked up, so a client's records
 * reach the store in capture order.
 */
#include "modules/dns/dns_packet.hpp"

#include <fmt/format.h>

#include "device/hostname_bindings.hpp"
#include "modules/dns/dns_message.hpp"
#include "modules/dns/dns_store.hpp"
#include "modules/dns/log_text.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

constexpr std::size_t kDnsHeaderBytes = 12;
constexpr std::uint16_t kQueryPort = 53;
constexpr std::uint16_t kTypeSvcb = 64;
constexpr std::uint16_t kTypeHttps = 65;

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The response fields of the record, with the log lines the answers call for.
void fill_dns_response(const DnsMessage& message, DnsQueryRecord& record,
                       RepeatedWarningLog& warnings) {
  const auto log = logging::get(logging::kMonitorDns);
  // This uses the header's announced count, and checks should_log first so the arguments are not
  // formatted while debug is off.
  if (message.answer_count == 0 && log->should_log(spdlog::level::debug)) {
    log->debug("DNS response has no answers: Domain={}, Type={}, ResponseCode={}",
               escape_for_log(record.domain), record.query_type, dns_rcode_name(message.rcode));
  }
  for (const auto& answer : message.answers) {
    if (!answer.has_data) {
      // This goes through the repeated-warning log under one fixed key, because such answers can
      // arrive at whatever rate the LAN sends them.
      if (warnings.first("DNS answer has no data", RepeatedWarningLog::Clock::now())) {
        log->warn("DNS answer has no data: Type={}, Name={}, Domain={}", answer.type_text,
                  escape_for_log(answer.owner), escape_for_log(record.domain));
      }
    } else if (answer.address) {
      record.response_ips.push_back(*answer.address);
    } else if ((answer.type == kTypeHttps || answer.type == kTypeSvcb) &&
               log->should_log(spdlog::level::debug)) {
      log->debug("DNS special record: Domain={}, Type={}, Data={}", escape_for_log(record.domain),
                 answer.type_text, escape_for_log(answer.data_text));
    }
    // Runs for every answer, whichever branch above was taken, so response_records keeps the order
    // of the answer section.
    record.response_records.push_back(answer.entry);
  }
  for (const auto& entry : message.authority) record.response_records.push_back(entry);
  record.response_code = dns_response_code_text(message.rcode);
}

std::string summarize_dns_packet(const CapturedDnsPacket& packet, const DnsMessage& message,
                                 const DnsQueryRecord& record) {
  // Query or Response is chosen by port alone: a destination port of 53 means Query, whatever the
  // header's response bit says.
  std::string out =
      fmt::format("DNS/{} {} {}:{} -> {}:{} [ID:0x{:04X}]", packet.protocol,
                  packet.destination_port == kQueryPort ? "Query" : "Response", packet.source_ip,
                  packet.source_port, packet.destination_ip, packet.destination_port, message.id);
  if (!record.query_type.empty()) out += fmt::format(" [Type:{}]", record.query_type);
  if (!record.domain.empty()) out += fmt::format(" Domain:{}", record.domain);
  if (!message.is_response) return out;
  out += fmt::format(" [{}]", dns_response_code_text(message.rcode));
  // The bracket always shows Answers once any count is nonzero. For example, 0 answers and 1
  // authority give " [Answers:0 Authority:1]".
  if (message.answer_count != 0 || message.authority_count != 0 || message.additional_count != 0) {
    out += fmt::format(" [Answers:{}", message.answer_count);
    if (message.authority_count != 0) out += fmt::format(" Authority:{}", message.authority_count);
    if (message.additional_count != 0) {
      out += fmt::format(" Additional:{}", message.additional_count);
    }
    out += "]";
  }
  if (!record.response_ips.empty()) {
    out += " => IP:" + join_texts(record.response_ips, ",");
    std::vector<std::string> others;
    for (const auto& entry : record.response_records) {
      if (!entry.starts_with("A:") && !entry.starts_with("AAAA:")) others.push_back(entry);
    }
    if (!others.empty()) out += " Other:" + join_texts(others, ", ");
  } else if (!record.response_records.empty()) {
    out += " => " + join_texts(record.response_records, ", ");
  }
  return out;
}

// The LAN client's address: the source of a query, the destination of a response.
const std::string& lan_side_ip(const DnsQueryRecord& record) {
  return record.is_query ? record.source_ip : record.destination_ip;
}

void name_dns_device(DnsCaptureContext& context, DnsQueryRecord& record,
                     const std::optional<MacAddress>& mac) {
  // Without a MAC the record gets no device fields. A MAC without a bound name sets device_mac
  // only.
  if (!mac) return;
  record.device_mac = format_mac(*mac);
  if (!context.hostname_bindings) return;
  ReadLock lock(context.hostname_bindings->mutex);
  const auto& names = context.hostname_bindings->names;
  if (const auto name = names.find(*mac); name != names.end()) record.device_name = name->second;
}

void store_dns_record(DnsCaptureContext& context, DnsQueryRecord record) {
  const auto log = logging::get(logging::kMonitorDns);
  // The store mutex covers both matching and appending, so the response is matched against the
  // stored queries before it is itself appended.
  std::lock_guard lock(context.store->mutex);
  if (!record.is_query) {
    const DnsQueryRecord* query = context.store->records.match_response(record);
    if (query != nullptr && log->should_log(spdlog::level::debug)) {
      log->debug(
          "Matched DNS query/response: domain={}, transaction_id={}, query_ts={}ns, "
          "response_ts={}ns, diff={}ns, response_time={}ms",
          escape_for_log(record.domain), record.transaction_id, query->timestamp, record.timestamp,
          record.timestamp - query->timestamp, *record.response_time_ms);
    } else if (query == nullptr && log->should_log(spdlog::level::debug)) {
      log->debug("DNS response not matched: domain={}, transaction_id={}, src={}:{}, dst={}:{}",
                 escape_for_log(record.domain), record.transaction_id, record.source_ip,
                 record.source_port, record.destination_ip, record.destination_port);
    }
  }
  // append keeps the store within max_records.
  context.store->records.append(std::move(record), context.max_records);
}

// Stores the held records that `tables` answer (their address known, or their table built
// after them), oldest first; the others keep their order.
void store_answered_held_records(DnsCaptureContext& context, const DeviceTables& tables) {
  // If no table has landed since the last pass, the held records would get the same answers, so
  // the pass is skipped.
  if (tables.landed == context.held_judged) return;
  context.held_judged = tables.landed;
  // Rebuilding into a new deque stores the answered records oldest first, while the unanswered
  // ones keep their order.
  std::deque<HeldDnsRecord> still_held;
  for (auto& held : context.held) {
    const DeviceAnswer answer =
        DnsDeviceDirectory::answer(tables, lan_side_ip(held.record), held.captured);
    if (!answer.answered) {
      still_held.push_back(std::move(held));
      continue;
    }
    name_dns_device(context, held.record, answer.mac);
    // Without a store, an answered record is dropped, but it still leaves the held queue.
    if (context.store) store_dns_record(context, std::move(held.record));
  }
  context.held = std::move(still_held);
}

void hold_or_store_dns_record(DnsCaptureContext& context, DnsQueryRecord record) {
  // Without a directory nothing is ever held, and every record is stored with no device.
  if (!context.devices) {
    if (context.store) store_dns_record(context, std::move(record));
    return;
  }
  DnsDeviceDirectory& devices = *context.devices;
  // The held records and this one are judged by the same tables (see DnsCaptureContext).
  const DeviceTables tables = devices.tables();
  // Held records are judged first, so an older held record of this same client is stored before
  // this one, and a response can find its query.
  store_answered_held_records(context, tables);
  const auto captured = devices.now();
  const DeviceAnswer answer = devices.find(tables, lan_side_ip(record), captured);
  if (answer.answered) {
    name_dns_device(context, record, answer.mac);
    if (context.store) store_dns_record(context, std::move(record));
    return;
  }
  // At the cap, the oldest held record is stored without a device to make room. For example, with
  // 4096 held, the next arrival pushes out the front record.
  if (context.held.size() >= kMaxHeldDnsRecords) {
    // No table knew its address: it goes without a device, and the drain goes on.
    if (context.store) store_dns_record(context, std::move(context.held.front().record));
    context.held.pop_front();
  }
  context.held.push_back(HeldDnsRecord{.record = std::move(record), .captured = captured});
  // A build that ran at once, or landed meanwhile, answers it now.
  store_answered_held_records(context, devices.tables());
}

}  // namespace

std::string process_dns_packet(const CapturedDnsPacket& packet, DnsCaptureContext& context,
                               bool summarise) {
  const std::size_t n = packet.frame.size();
  // The offset counts toward the minimum: a payload offset of 42 needs a frame of at least 54
  // bytes.
  const std::size_t required = packet.payload_offset + kDnsHeaderBytes;
  if (n < required) {
    if (!summarise) return {};
    return fmt::format("DNS {}:{} -> {}:{} (DNS header incomplete, data length: {}, required: {})",
                       packet.source_ip, packet.source_port, packet.destination_ip,
                       packet.destination_port, n, required);
  }
  auto decoded = decode_dns_message(packet.frame.subspan(packet.payload_offset));
  if (!decoded) {
    if (!summarise) return {};
    return fmt::format(
        "DNS {}:{} -> {}:{} [Parse failed: {}] [DNS data length: {}] [DNS offset: {}]",
        packet.source_ip, packet.source_port, packet.destination_ip, packet.destination_port,
        decoded.error().message(), n - packet.payload_offset, packet.payload_offset);
  }
  const DnsMessage& message = *decoded;

  DnsQueryRecord record;
  // Kernel times stay far below 2^63 ns (292 years of uptime).
  record.timestamp = static_cast<std::int64_t>(packet.timestamp);
  record.source_ip = packet.source_ip;
  record.destination_ip = packet.destination_ip;
  record.source_port = packet.source_port;
  record.destination_port = packet.destination_port;
  record.transaction_id = message.id;
  record.is_query = !message.is_response;
  if (message.question) {
    record.domain = message.question->name;
    record.query_type = message.question->type_text;
  }
  if (message.is_response) fill_dns_response(message, record, context.warnings);
  // The summary is made before the domain check, so a message without a domain is still summarised
  // but never recorded.
  std::string summary = summarise ? summarize_dns_packet(packet, message, record) : std::string();
  if (record.domain.empty()) return summary;

  hold_or_store_dns_record(context, std::move(record));
  return summary;
}

std::size_t store_held_dns_records(DnsCaptureContext& context) {
  // Records are only held when a directory exists, so without one there is nothing to judge.
  if (!context.devices) return context.held.size();
  // Due builds are started before the tables are read, so a build that lands can be used by this
  // tick or a later one.
  context.devices->start_due_builds();
  store_answered_held_records(context, context.devices->tables());
  return context.held.size();
}

void store_all_held_dns_records(DnsCaptureContext& context,
                                std::chrono::milliseconds longest_wait) {
  if (context.devices && !context.held.empty()) {
    DnsDeviceDirectory& devices = *context.devices;
    // The deadline is fixed once, so all the waits together stay within longest_wait.
    const auto deadline = std::chrono::steady_clock::now() + longest_wait;
    while (true) {
      // The gap between builds would only make the stop wait longer.
      devices.start_due_builds(true);
      const DeviceTables tables = devices.tables();
      store_answered_held_records(context, tables);
      // The loop ends once nothing is held, or when no table newer than the one just used lands
      // before the deadline.
      if (context.held.empty() || !devices.wait_for_landing(tables.landed, deadline)) break;
    }
  }
  // Whatever no table answered is stored without a device, oldest first. clear then empties the
  // deque even when there is no store to receive the records.
  for (auto& held : context.held) {
    if (context.store) store_dns_record(context, std::move(held.record));
  }
  context.held.clear();
}

}  // namespace mp
