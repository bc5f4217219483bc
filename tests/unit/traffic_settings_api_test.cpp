/*
 * Drives the traffic HTTP routes through test::TrafficApiWorld, which owns a temporary data
 * directory, a manual clock and the traffic state. Each reply is checked together with memory, the
 * files written and the log. Scripted Steps go through run_steps, which captures the log for each
 * request, so the cause of a failure behind the generic 500 body can be matched in the log. The
 * routes covered are the rate-limit whitelist and defaults, scheduled limits, hostname bindings,
 * quotas, persist and device removal. The removal tests use a fresh LongTermStore over the same
 * directory to see what a restart would bring back, including after a failed step, a held lock or
 * a failed directory sync.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ebpf/dataplane_records.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/history_load.hpp"
#include "modules/traffic/files/rate_limit_settings_file.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/files/schedule_file.hpp"
#include "modules/traffic/files/unread_ring_files.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/stores/realtime_store.hpp"
#include "modules/traffic/traffic_init.hpp"
#include "support/eventually.hpp"
#include "support/lock_waiters.hpp"
#include "support/log_capture.hpp"
#include "support/special_files.hpp"
#include "support/traffic_api_fixture.hpp"
#include "utils/files.hpp"

namespace mp::traffic_settings_api_test {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Their lowercase hex without separators, aabbcc000001 and aabbcc000002, names the ring files
// checked below.
constexpr MacAddress kPhone{0xaa, 0xbb, 0xcc, 0x00, 0x00, 0x01};
constexpr MacAddress kLaptop{0xaa, 0xbb, 0xcc, 0x00, 0x00, 0x02};
// Wednesday 2025-12-10 12:34:56 UTC.
constexpr std::int64_t kNoon = 1'765'370'096'000;

// The envelope a successful route answers with when it returns no data.
constexpr const char* kOk = R"({"status":"success","data":null,"message":null})";
// The body of every 500 in these tests. The cause appears only in the log, so failing Steps match
// it through logged.
constexpr const char* kServerError =
    R"({"status":"error","data":null,"message":"Internal Server Error"})";

// Braces are doubled so fmt emits literal JSON braces. message is inserted unescaped, so it must
// hold no quote or backslash.
std::string error_body(std::string_view message) {
  return fmt::format(R"({{"status":"error","data":null,"message":"{}"}})", message);
}

// One request of a scripted sequence and what must come back; `logged` is a text the server's
// error line or the handler's info line must hold ("" for none).
struct Step {
  const char* name;
  const char* method;
  std::string target;
  // nullopt sends no body. Routes that need one then fail with "EOF while parsing a value", as the
  // empty-body steps expect.
  std::optional<std::string> body;
  int status;
  std::string reply;  // exact body; "" to skip
  std::string logged;
};

// Takes the lines once and looks for text as a substring, so a step can name a fragment of a
// longer line.
bool any_line_has(const test::LogCapture& logs, std::string_view text) {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Steps run in order against the same world, so each sees the state the earlier ones left. A
// failed expectation does not stop the remaining steps.
void run_steps(test::TrafficApiWorld& world, const std::vector<Step>& steps,
               const std::function<void(const Step&)>& after = nullptr) {
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // A new capture per step, at info level so handler info lines are kept, limits the logged
    // check to this request's lines.
    test::LogCapture logs(spdlog::level::info);
    const auto reply = world.call(step.method, step.target, step.body);
    EXPECT_EQ(reply.status, step.status) << reply.body;
    // An empty reply skips the body check, for replies the step does not spell out.
    if (!step.reply.empty()) {
      EXPECT_EQ(reply.body, step.reply);
    }
    if (!step.logged.empty()) {
      EXPECT_TRUE(any_line_has(logs, step.logged)) << step.logged;
    }
    // Runs after each step's checks with that step, for callers that inspect state between
    // requests.
    if (after) after(step);
  }
}

std::string file_or_none(const fs::path& path) {
  return fs::exists(path) ? test::read_file(path) : std::string("<none>");
}

// The record of the device removals that the checkpoint on disk does not know of yet.
constexpr const char* kRemovalRecordName = "removed_devices.txt";

// The devices whose hour in progress a start on the data directory as it stands would restore:
// what a kill -9 at this point would leave.
std::set<MacAddress> hours_a_start_restores(const test::TrafficApiWorld& world) {
  // A second store on the same directory starts with nothing in memory, so what load_accumulators
  // finds comes only from the files, whatever the running store holds.
  LongTermStore restarted(world.traffic->long_term_store->dir(), kLongTermCapacity, 600,
                          world.clock);
  load_accumulators(restarted);
  std::set<MacAddress> macs;
  // Each MAC that has an hour in progress after loading is one a start would restore.
  for (const auto& [mac, hour] : restarted.accumulators.copy()) macs.insert(mac);
  return macs;
}

// --- /api/traffic/rate_limit ------------------------------------------------------------------

TEST(RateLimitSettingsApi, ChangesReachMemoryAndTheFileInOrder) {
  test::TrafficApiWorld world(kNoon);
  const auto file = world.dir.path() / "rate_limit_policy.txt";
  // Builds the body GET returns; macs is the list already quoted and comma-joined.
  const auto view = [](bool enabled, int rx, int tx, std::string macs) {
    return fmt::format(
        R"({{"status":"success","data":{{"enabled":{},"default_wan_rx_rate_limit":{},)"
        R"("default_wan_tx_rate_limit":{},"macs":[{}]}},"message":null}})",
        enabled, rx, tx, macs);
  };
  struct Row {
    Step step;
    std::string file_after;
  };
  // The file holds the enabled flag, then the receive and transmit defaults, then the MACs in
  // lowercase, ascending and comma-joined. Capitals, the array form and unknown keys such as note
  // are accepted. Re-adding a listed MAC or removing an absent one answers 200 and leaves the list
  // as it was. Every refused request leaves the file as the row before had it.
  const std::vector<Row> rows = {
      {{"nothing set yet",
        "GET",
        "/api/traffic/rate_limit/whitelist",
        {},
        200,
        view(false, 0, 0, ""),
        ""},
       "<none>"},
      {{"add in capitals", "POST", "/api/traffic/rate_limit/whitelist",
        R"({"mac":"AA:BB:CC:00:00:02"})", 200, kOk, ""},
       "false\n0 0\naa:bb:cc:00:00:02\n"},
      {{"add another, array form", "POST", "/api/traffic/rate_limit/whitelist",
        R"(["aa:bb:cc:00:00:01"])", 200, kOk, ""},
       "false\n0 0\naa:bb:cc:00:00:01,aa:bb:cc:00:00:02\n"},
      {{"add the same again", "POST", "/api/traffic/rate_limit/whitelist",
        R"({"mac":"aa:bb:cc:00:00:01","note":[1]})", 200, kOk, ""},
       "false\n0 0\naa:bb:cc:00:00:01,aa:bb:cc:00:00:02\n"},
      {{"three groups", "POST", "/api/traffic/rate_limit/whitelist", R"({"mac":"aa:bb:cc"})", 500,
        kServerError, "Invalid MAC address format: aa:bb:cc"},
       "false\n0 0\naa:bb:cc:00:00:01,aa:bb:cc:00:00:02\n"},
      {{"an empty body",
        "POST",
        "/api/traffic/rate_limit/whitelist",
        {},
        500,
        kServerError,
        "EOF while parsing a value"},
       "false\n0 0\naa:bb:cc:00:00:01,aa:bb:cc:00:00:02\n"},
      {{"a key twice", "POST", "/api/traffic/rate_limit/whitelist",
        R"({"mac":"aa:bb:cc:00:00:03","mac":"aa:bb:cc:00:00:03"})", 500, kServerError,
        "duplicate field `mac`"},
       "false\n0 0\naa:bb:cc:00:00:01,aa:bb:cc:00:00:02\n"},
      {{"switch on", "POST", "/api/traffic/rate_limit/whitelist/enabled", R"({"enabled":true})",
        200, kOk, ""},
       "true\n0 0\naa:bb:cc:00:00:01,aa:bb:cc:00:00:02\n"},
      {{"a text for the flag", "POST", "/api/traffic/rate_limit/whitelist/enabled",
        R"({"enabled":"true"})", 500, kServerError, "invalid type"},
       "true\n0 0\naa:bb:cc:00:00:01,aa:bb:cc:00:00:02\n"},
      {{"defaults", "POST", "/api/traffic/rate_limit/default",
        R"({"wan_rx_rate_limit":1000,"wan_tx_rate_limit":2000})", 200, kOk, ""},
       "true\n1000 2000\naa:bb:cc:00:00:01,aa:bb:cc:00:00:02\n"},
      {{"defaults without transmit", "POST", "/api/traffic/rate_limit/default",
        R"({"wan_rx_rate_limit":5})", 500, kServerError, "missing field `wan_tx_rate_limit`"},
       "true\n1000 2000\naa:bb:cc:00:00:01,aa:bb:cc:00:00:02\n"},
      {{"a negative default", "POST", "/api/traffic/rate_limit/default",
        R"({"wan_rx_rate_limit":-1,"wan_tx_rate_limit":0})", 500, kServerError, "u64"},
       "true\n1000 2000\naa:bb:cc:00:00:01,aa:bb:cc:00:00:02\n"},
      {{"remove one", "DELETE", "/api/traffic/rate_limit/whitelist",
        R"({"mac":"aa:bb:cc:00:00:02"})", 200, kOk, ""},
       "true\n1000 2000\naa:bb:cc:00:00:01\n"},
      {{"remove one that is not there", "DELETE", "/api/traffic/rate_limit/whitelist",
        R"({"mac":"aa:bb:cc:00:00:09"})", 200, kOk, ""},
       "true\n1000 2000\naa:bb:cc:00:00:01\n"},
      {{"both paths give the same view",
        "GET",
        "/api/traffic/rate_limit/whitelist/enabled",
        {},
        200,
        view(true, 1000, 2000, R"("aa:bb:cc:00:00:01")"),
        ""},
       "true\n1000 2000\naa:bb:cc:00:00:01\n"},
      {{"no GET on the defaults",
        "GET",
        "/api/traffic/rate_limit/default",
        {},
        405,
        error_body("Method not allowed"),
        ""},
       "true\n1000 2000\naa:bb:cc:00:00:01\n"},
  };
  // One step per call so the file can be checked after each request. The trace is set after
  // run_steps, which sets its own, so it labels only the file check.
  for (const auto& row : rows) {
    run_steps(world, {row.step});
    SCOPED_TRACE(row.step.name);
    EXPECT_EQ(file_or_none(file), row.file_after);
  }
}

TEST(RateLimitSettingsApi, AFailedWriteKeepsTheChangeInMemory) {
  test::TrafficApiWorld world(kNoon);
  // A regular file named blocker means no directory below it can be created, so the settings write
  // fails.
  test::write_file(world.dir.path() / "blocker", "a file where a directory should be");
  // data_dir is changed after the world is built, so only the requests' writes see the blocked
  // path.
  world.traffic->options.common.data_dir = (world.dir.path() / "blocker" / "data").string();
  run_steps(world, {{"write fails", "POST", "/api/traffic/rate_limit/whitelist",
                     R"({"mac":"aa:bb:cc:00:00:01"})", 500, kServerError, ""},
                    {"the MAC is listed all the same",
                     "GET",
                     "/api/traffic/rate_limit/whitelist",
                     {},
                     200,
                     "",
                     ""}});
  // The second step skips its body check, so the listed MAC is checked here as a fragment of the
  // reply.
  const auto reply = world.call("GET", "/api/traffic/rate_limit/whitelist");
  EXPECT_NE(reply.body.find(R"("macs":["aa:bb:cc:00:00:01"])"), std::string::npos);
}

// A settings file the daemon cannot read holds the user's settings all the same: it is moved
// aside, with a warning that names it and its fault, before any change writes a new one.
TEST(RateLimitSettingsApi, AnUnreadableFileSurvivesBesideTheNextSave) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string fault;
  };
  // A lone 0xe9 byte after caf is not valid UTF-8. The file otherwise holds enabled true, defaults
  // 100 and 200 and a MAC ending in 09.
  const std::string invalid_utf8 = "true\n100 200\naa:bb:cc:00:00:09,caf\xe9\n";
  const Row rows[] = {
      {"not UTF-8", [&](const fs::path& path) { test::write_file(path, invalid_utf8); },
       "stream did not contain valid UTF-8"},
      {"a FIFO",
       [](const fs::path& path) { test::plant_special_file(path, test::SpecialFile::fifo, 0); },
       "not a regular file"},
      {"past the file's limit",
       [](const fs::path& path) {
         // One byte over the limit is the smallest size that is refused.
         test::plant_special_file(path, test::SpecialFile::oversized, kDefaultFileLimit + 1);
       },
       fmt::format("larger than {} bytes", kDefaultFileLimit)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TrafficApiWorld world(kNoon);
    const auto file = world.dir.path() / "rate_limit_policy.txt";
    row.plant(file);
    // symlink_status does not follow links, so the copy set aside can be compared with the kind of
    // file that was planted, a FIFO included.
    const auto planted = fs::symlink_status(file).type();
    // The size is taken only for a regular file; a FIFO has none to compare.
    const auto planted_size = planted == fs::file_type::regular ? fs::file_size(file) : 0;
    {
      test::LogCapture logs(spdlog::level::info);
      // Loaded directly rather than through a route, with the capture scoped to this call alone.
      load_rate_limit_settings(*world.traffic);
      EXPECT_TRUE(any_line_has(logs, fmt::format("Failed to load rate-limit settings: read {}: {}",
                                                 file.string(), row.fault)));
      EXPECT_TRUE(any_line_has(logs, "Moved the unreadable rate-limit settings file aside to " +
                                         file.string() + ".unreadable-"));
    }
    run_steps(world, {{"whitelist a MAC", "POST", "/api/traffic/rate_limit/whitelist",
                       R"({"mac":"aa:bb:cc:00:00:01"})", 200, kOk, ""}});
    // The new file holds only the defaults and the new MAC. None of the unreadable file's values
    // (true, 100 200, the MAC ending 09) were taken over.
    EXPECT_EQ(file_or_none(file), "false\n0 0\naa:bb:cc:00:00:01\n");
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(world.dir.path())) {
      if (entry.path().filename().string().starts_with("rate_limit_policy.txt.unreadable-")) {
        aside.push_back(entry.path());
      }
    }
    // Exactly one file was moved aside; what follows .unreadable- in its name is not checked.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), planted);
    if (planted == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(aside[0]), planted_size);
      // Only a small planted file is compared byte for byte; the oversized one is checked by size
      // alone.
      if (planted_size < 1024) {
        EXPECT_EQ(test::read_file(aside[0]), invalid_utf8);
      }
    }
  }
}

// --- /api/traffic/limits/schedule -------------------------------------------------------------

std::string rule_body(std::string mac, std::string start, std::string end, std::string days,
                      std::string rates = R"("wan_rx_rate_limit":0,"wan_tx_rate_limit":1536)") {
  // The rates default to a receive limit of 0, which the handler logs as Unlimited, and a transmit
  // limit of 1536 B/s, which it logs as 1.50 KB/s.
  return fmt::format(R"({{"mac":"{}","time_slot":{{"start":"{}","end":"{}","days":{}}},{}}})", mac,
                     start, end, days, rates);
}

TEST(ScheduledLimitsApi, RulesAreCheckedInOrderAndRefusedWithoutAChange) {
  test::TrafficApiWorld world(kNoon);
  // Every refusal gives the same 500 with the generic body. Only the logged text tells which check
  // failed, and that is how the order of the checks shows.
  const auto refused = [&](const char* name, std::string body, std::string logged) {
    return Step{
        name,         "POST",           "/api/traffic/limits/schedule", std::move(body), 500,
        kServerError, std::move(logged)};
  };
  // The MAC row holds a bad MAC, hour 99 and day 9 at once, yet logs only the MAC error, so the
  // MAC is checked first. Day 256 fails when read as u8, before the 1-7 range check.
  run_steps(
      world,
      {
          refused("day 0", rule_body("aa:bb:cc:00:00:01", "07:00", "08:00", "[1,0]"),
                  "Invalid time slot: Day must be 1-7 (Monday-Sunday)"),
          refused("day 8", rule_body("aa:bb:cc:00:00:01", "07:00", "08:00", "[8]"),
                  "Invalid time slot: Day must be 1-7 (Monday-Sunday)"),
          refused("day 256", rule_body("aa:bb:cc:00:00:01", "07:00", "08:00", "[256]"), "u8"),
          refused("start 24:00", rule_body("aa:bb:cc:00:00:01", "24:00", "08:00", "[1]"),
                  "Invalid time slot: 小时必须是 0-23"),
          refused("start 07:60", rule_body("aa:bb:cc:00:00:01", "07:60", "08:00", "[1]"),
                  "Invalid time slot: 分钟必须是 0-59"),
          refused("start 07:05:00", rule_body("aa:bb:cc:00:00:01", "07:05:00", "08:00", "[1]"),
                  "Invalid time slot: 无效时间格式，期望 HH:MM"),
          refused("bad end", rule_body("aa:bb:cc:00:00:01", "07:00", "x:00", "[1]"),
                  "Invalid time slot: Invalid hour: x"),
          refused("MAC checked before the times", rule_body("aa:bb", "99:99", "08:00", "[9]"),
                  "Invalid MAC address format: aa:bb"),
          refused("no transmit limit",
                  R"({"mac":"aa:bb:cc:00:00:01","time_slot":{"start":"07:00","end":"08:00",)"
                  R"("days":[1]},"wan_rx_rate_limit":1})",
                  "missing field `wan_tx_rate_limit`"),
          refused("trailing text", rule_body("aa:bb:cc:00:00:01", "07:00", "08:00", "[1]") + " x",
                  "trailing characters"),
          {"nothing was created",
           "GET",
           "/api/traffic/limits/schedule",
           {},
           200,
           R"({"status":"success","data":{"limits":[]},"message":null})",
           ""},
      });
  // No refused request wrote a schedule file.
  EXPECT_FALSE(fs::exists(world.dir.path() / "rate_limits_schedule.txt"));
}

TEST(ScheduledLimitsApi, CreateUpdateAndDeleteKeepListOrderAndFileInStep) {
  test::TrafficApiWorld world(kNoon);
  const auto file = world.dir.path() / "rate_limits_schedule.txt";
  std::vector<std::string> ids;
  {
    test::LogCapture logs(spdlog::level::info);
    // 7:5 is accepted and shown as 07:05. Days [7,1,1] become the Monday-first mask 1000001, with
    // the repeat dropped, and are listed back as [1,7]. An empty days list is kept as 0000000.
    for (const auto& body : {rule_body("AA:BB:CC:00:00:02", "7:5", "23:00", "[7,1,1]"),
                             rule_body("aa:bb:cc:00:00:01", "22:00", "06:30", "[]"),
                             rule_body("aa:bb:cc:00:00:01", "01:00", "02:00", "[3]",
                                       R"("wan_rx_rate_limit":10,"wan_tx_rate_limit":20)")}) {
      const auto reply = world.call("POST", "/api/traffic/limits/schedule", body);
      ASSERT_EQ(reply.status, 200) << reply.body;
      // The id is the only part of the reply not known beforehand, so it is read back and the
      // whole body is compared with it filled in.
      const auto id = Json::parse(reply.body)["data"]["id"].get<std::string>();
      // The test fixes only the length of the id, not its form.
      EXPECT_EQ(id.size(), 36u);
      EXPECT_EQ(reply.body, R"({"status":"success","data":{"id":")" + id + R"("},"message":null})");
      ids.push_back(id);
    }
    EXPECT_TRUE(any_line_has(
        logs, "Scheduled rate limit created (id: " + ids[0] +
                  ") for MAC: aa:bb:cc:00:00:02 - Time: 07:05 to 23:00 (days: 1000001) - "
                  "Receive: Unlimited, Transmit: 1.50 KB/s"));
    // The second rule, which has no days, logs the empty mask.
    EXPECT_TRUE(any_line_has(logs, "(days: 0000000)"));
  }
  EXPECT_NE(ids[1], ids[0]);
  // The file is sorted by MAC and start; the list keeps the order of creation.
  EXPECT_EQ(test::read_file(file),
            fmt::format("# id mac schedule start_hour:start_min end_hour:end_min days rx tx\n"
                        "# days: 7位二进制（周一-周日）或逗号分隔（1-7）\n"
                        "{} aa:bb:cc:00:00:01 schedule 01:00 02:00 0010000 10 20\n"
                        "{} aa:bb:cc:00:00:01 schedule 22:00 06:30 0000000 0 1536\n"
                        "{} aa:bb:cc:00:00:02 schedule 07:05 23:00 1000001 0 1536\n",
                        ids[2], ids[1], ids[0]));
  // Each rule as the list shows it: id, lowercase MAC, zero-padded times, days as ascending
  // numbers, then both rates.
  const auto view = [&](std::size_t i, const char* mac, const char* start, const char* end,
                        const char* days, const char* rates) {
    return fmt::format(
        R"({{"id":"{}","mac":"{}","time_slot":{{"start":"{}","end":"{}","days":{}}},{}}})", ids[i],
        mac, start, end, days, rates);
  };
  const std::string first = view(0, "aa:bb:cc:00:00:02", "07:05", "23:00", "[1,7]",
                                 R"("wan_rx_rate_limit":0,"wan_tx_rate_limit":1536)");
  const std::string second = view(1, "aa:bb:cc:00:00:01", "22:00", "06:30", "[]",
                                  R"("wan_rx_rate_limit":0,"wan_tx_rate_limit":1536)");
  const std::string third = view(2, "aa:bb:cc:00:00:01", "01:00", "02:00", "[3]",
                                 R"("wan_rx_rate_limit":10,"wan_tx_rate_limit":20)");
  // The first rule as the update below leaves it: same id, a new MAC, all seven days and new
  // rates.
  const std::string moved = view(0, "aa:bb:cc:00:00:01", "00:00", "23:59", "[1,2,3,4,5,6,7]",
                                 R"("wan_rx_rate_limit":5,"wan_tx_rate_limit":6)");
  const auto list = [](std::vector<std::string> rows) {
    return fmt::format(R"({{"status":"success","data":{{"limits":[{}]}},"message":null}})",
                       fmt::join(rows, ","));
  };
  // An update sends the full rule with its id. The unknown-id steps below send time_slot in array
  // form and still get as far as the MAC check or the id lookup.
  const std::string update_first =
      R"({"id":")" + ids[0] +
      R"(","mac":"aa:bb:cc:00:00:01","time_slot":{"start":"00:00","end":"23:59",)"
      R"("days":[1,2,3,4,5,6,7]},"wan_rx_rate_limit":5,"wan_tx_rate_limit":6})";
  // An unknown id answers 404 only when the MAC is valid; with zz the MAC check fails first with a
  // 500. An update takes the rule out of its place and appends it, so the list becomes second,
  // third, then the updated first. PATCH answers 405.
  run_steps(
      world,
      {
          {"list in creation order",
           "GET",
           "/api/traffic/limits/schedule",
           {},
           200,
           list({first, second, third}),
           ""},
          {"update of an unknown id", "PUT", "/api/traffic/limits/schedule",
           R"({"id":"nope","mac":"aa:bb:cc:00:00:01","time_slot":["00:00","01:00",[1]],)"
           R"("wan_rx_rate_limit":1,"wan_tx_rate_limit":1})",
           404, error_body("Rule with id nope not found"), ""},
          {"an unknown id with a bad MAC fails on the MAC", "PUT", "/api/traffic/limits/schedule",
           R"({"id":"nope","mac":"zz","time_slot":["00:00","01:00",[1]],)"
           R"("wan_rx_rate_limit":1,"wan_tx_rate_limit":1})",
           500, kServerError, "Invalid MAC address format: zz"},
          {"update the first rule", "PUT", "/api/traffic/limits/schedule", update_first, 200, kOk,
           "Scheduled rate limit updated (id: " + ids[0] +
               ") for MAC: aa:bb:cc:00:00:01 - Time: 00:00 to 23:59 (days: 1111111) - "
               "Receive: 5 B/s, Transmit: 6 B/s"},
          {"it moved to the end",
           "GET",
           "/api/traffic/limits/schedule",
           {},
           200,
           list({second, third, moved}),
           ""},
          {"delete of an unknown id", "DELETE", "/api/traffic/limits/schedule", R"({"id":"x"})",
           404, error_body("Rule with id x not found"), ""},
          {"delete the second rule", "DELETE", "/api/traffic/limits/schedule",
           R"({"id":")" + ids[1] + R"("})", 200, kOk,
           "Scheduled rate limit deleted (id: " + ids[1] +
               ") for MAC: aa:bb:cc:00:00:01 - Time: 22:00 to 06:30 (days: 0000000)"},
          {"it is gone", "GET", "/api/traffic/limits/schedule", {}, 200, list({third, moved}), ""},
          {"PATCH is not served", "PATCH", "/api/traffic/limits/schedule", "{}", 405,
           error_body("Method not allowed"), ""},
      });
  // After the update and the delete, the file is again ordered by MAC and then start time, so
  // 00:00 comes before 01:00 for the same MAC.
  EXPECT_EQ(test::read_file(file),
            fmt::format("# id mac schedule start_hour:start_min end_hour:end_min days rx tx\n"
                        "# days: 7位二进制（周一-周日）或逗号分隔（1-7）\n"
                        "{} aa:bb:cc:00:00:01 schedule 00:00 23:59 1111111 5 6\n"
                        "{} aa:bb:cc:00:00:01 schedule 01:00 02:00 0010000 10 20\n",
                        ids[0], ids[2]));
}

TEST(ScheduledLimitsApi, AFailedWriteKeepsTheNewRule) {
  test::TrafficApiWorld world(kNoon);
  test::write_file(world.dir.path() / "blocker", "x");
  // data_dir points at a regular file, so the schedule file cannot be written beneath it.
  world.traffic->options.common.data_dir = (world.dir.path() / "blocker").string();
  run_steps(world,
            {{"write fails", "POST", "/api/traffic/limits/schedule",
              rule_body("aa:bb:cc:00:00:01", "07:00", "08:00", "[1]"), 500, kServerError, ""}});
  // The rule stays in memory even though the reply was 500.
  EXPECT_EQ(world.traffic->scheduled_limits->copy().size(), 1u);
}

// --- /api/traffic/bindings --------------------------------------------------------------------

TEST(HostnameBindingsApi, NamesAreTrimmedSetClearedAndWritten) {
  test::TrafficApiWorld world(kNoon);
  const auto file = world.dir.path() / "hostname_bindings.txt";
  struct Row {
    Step step;
    std::string file_after;
  };
  // Names are trimmed of blanks at both ends, tabs and the full-width space U+3000 included. A
  // blank or a control character inside a name is refused, and a name of blanks only removes the
  // binding. The file is a header followed by one MAC and name per line, ordered by MAC. Array
  // form is MAC then name, and a second name for a MAC replaces the first.
  const std::vector<Row> rows = {
      {{"none yet",
        "GET",
        "/api/traffic/bindings",
        {},
        200,
        R"({"status":"success","data":{"bindings":[]},"message":null})",
        ""},
       "<none>"},
      {{"blanks around the name", "POST", "/api/traffic/bindings",
        R"({"mac":"AA:BB:CC:00:00:02","hostname":" \t tv \u3000"})", 200, kOk,
        "Hostname binding set for MAC: aa:bb:cc:00:00:02 -> tv"},
       "# mac hostname\naa:bb:cc:00:00:02 tv\n"},
      {{"second device, array form", "POST", "/api/traffic/bindings",
        R"(["aa:bb:cc:00:00:01","phone"])", 200, kOk, ""},
       "# mac hostname\naa:bb:cc:00:00:01 phone\naa:bb:cc:00:00:02 tv\n"},
      {{"the second name wins", "POST", "/api/traffic/bindings",
        R"({"mac":"aa:bb:cc:00:00:01","hostname":"my-phone"})", 200, kOk, ""},
       "# mac hostname\naa:bb:cc:00:00:01 my-phone\naa:bb:cc:00:00:02 tv\n"},
      {{"a control character", "POST", "/api/traffic/bindings",
        R"({"mac":"aa:bb:cc:00:00:01","hostname":"evil\nname"})", 500, kServerError,
        "hostname must not contain control characters"},
       "# mac hostname\naa:bb:cc:00:00:01 my-phone\naa:bb:cc:00:00:02 tv\n"},
      {{"a blank inside the name", "POST", "/api/traffic/bindings",
        R"({"mac":"aa:bb:cc:00:00:01","hostname":" my laptop "})", 500, kServerError,
        "hostname must not contain blanks"},
       "# mac hostname\naa:bb:cc:00:00:01 my-phone\naa:bb:cc:00:00:02 tv\n"},
      {{"no hostname", "POST", "/api/traffic/bindings", R"({"mac":"aa:bb:cc:00:00:01"})", 500,
        kServerError, "missing field `hostname`"},
       "# mac hostname\naa:bb:cc:00:00:01 my-phone\naa:bb:cc:00:00:02 tv\n"},
      {{"blanks only clear", "POST", "/api/traffic/bindings",
        R"({"mac":"aa:bb:cc:00:00:02","hostname":"   "})", 200, kOk,
        "Hostname binding cleared for MAC: aa:bb:cc:00:00:02"},
       "# mac hostname\naa:bb:cc:00:00:01 my-phone\n"},
      {{"listed as stored",
        "GET",
        "/api/traffic/bindings",
        {},
        200,
        R"({"status":"success","data":{"bindings":[{"mac":"aa:bb:cc:00:00:01",)"
        R"("hostname":"my-phone"}]},"message":null})",
        ""},
       "# mac hostname\naa:bb:cc:00:00:01 my-phone\n"},
  };
  for (const auto& row : rows) {
    run_steps(world, {row.step});
    SCOPED_TRACE(row.step.name);
    EXPECT_EQ(file_or_none(file), row.file_after);
  }
  // names is read under the bindings mutex.
  std::lock_guard lock(world.bindings->mutex);
  EXPECT_EQ(world.bindings->names, (std::map<MacAddress, std::string>{{kPhone, "my-phone"}}));
  // What a restart reads back is what the map held.
  const auto reloaded = load_hostname_bindings(world.dir.path());
  ASSERT_TRUE(reloaded.has_value());
  // Compared as a map, so the order of the loaded sequence does not matter.
  const std::map<MacAddress, std::string> reread(reloaded->begin(), reloaded->end());
  EXPECT_EQ(reread, world.bindings->names);
}

// --- /api/traffic/quotas and /api/traffic/persist ---------------------------------------------

std::string quota_row(const char* mac, std::string limits, std::string used, bool blocked,
                      const char* exceeded) {
  // Every quota row carries the period keys of kNoon read in UTC: 12:34 on Wednesday 10 December
  // 2025, in ISO week 50.
  return fmt::format(R"({{"mac":"{}",{},{},"minute_key":"{}","hour_key":"{}","day_key":"{}",)"
                     R"("week_key":"{}","month_key":"{}","blocked":{},"exceeded_periods":[{}]}})",
                     mac, limits, used, "2025-12-10T12:34", "2025-12-10T12", "2025-12-10",
                     "2025-W50", "2025-12", blocked, exceeded);
}

TEST(TrafficQuotasApi, SetReplaceListAndDelete) {
  // The key strings assume UTC, so the process zone is set before the world is built. tzset makes
  // the C library pick up the new TZ value.
  setenv("TZ", "UTC", 1);
  tzset();
  test::TrafficApiWorld world(kNoon);
  // Limits as the reply shows them. minute_bytes, absent from set_body, comes back 0, while an
  // absent hourly_bytes is refused below.
  const std::string limits =
      R"("minute_bytes":0,"hourly_bytes":5,"daily_bytes":0,"weekly_bytes":0,)"
      R"("monthly_bytes":0,"total_bytes":9)";
  const std::string unused_counts =
      R"("minute_used_bytes":0,"hourly_used_bytes":0,"daily_used_bytes":0,)"
      R"("weekly_used_bytes":0,"monthly_used_bytes":0,"total_used_bytes":0)";
  // The MAC in capitals is stored in lowercase, as the reply row shows.
  const std::string set_body =
      R"({"mac":"A0:00:00:00:00:00","hourly_bytes":5,"daily_bytes":0,"weekly_bytes":0,)"
      R"("monthly_bytes":0,"total_bytes":9})";
  // A limit of 18446744073709551616 is one more than the largest 64-bit unsigned value, so it is
  // refused with a 500. The array form lists the MAC followed by six numbers. Later successful
  // sets skip their body check.
  run_steps(
      world,
      {
          {"none yet",
           "GET",
           "/api/traffic/quotas",
           {},
           200,
           R"({"status":"success","data":{"quotas":[]},"message":null})",
           ""},
          {"no minute limit given", "POST", "/api/traffic/quotas", set_body, 200,
           R"({"status":"success","data":)" +
               quota_row("a0:00:00:00:00:00", limits, unused_counts, false, "") +
               R"(,"message":null})",
           ""},
          {"no hourly limit", "POST", "/api/traffic/quotas",
           R"({"mac":"0a:00:00:00:00:00","daily_bytes":0,"weekly_bytes":0,"monthly_bytes":0,)"
           R"("total_bytes":0})",
           500, kServerError, "missing field `hourly_bytes`"},
          {"five groups", "POST", "/api/traffic/quotas",
           R"({"mac":"0a:00:00:00:00","hourly_bytes":1,"daily_bytes":0,"weekly_bytes":0,)"
           R"("monthly_bytes":0,"total_bytes":0})",
           500, kServerError, "Invalid MAC address format"},
          {"a limit above 64 bits", "PUT", "/api/traffic/quotas",
           R"({"mac":"0a:00:00:00:00:00","hourly_bytes":18446744073709551616,"daily_bytes":0,)"
           R"("weekly_bytes":0,"monthly_bytes":0,"total_bytes":0})",
           500, kServerError, ""},
          {"PUT sets like POST", "PUT", "/api/traffic/quotas",
           R"(["0a:00:00:00:00:00",1,2,3,4,5,6])", 200, "", ""},
          {"POST for a third device", "POST", "/api/traffic/quotas",
           R"({"mac":"00:11:22:33:44:55","hourly_bytes":0,"daily_bytes":0,"weekly_bytes":0,)"
           R"("monthly_bytes":0,"total_bytes":0})",
           200, "", ""},
      });
  // Usage counted by the traffic cycle meanwhile.
  {
    // Usage is written straight into the store under its lock, as the traffic cycle would write
    // it.
    auto quotas = world.traffic->quota_store->lock();
    // The entry already exists from the set above, whose reply carried kNoon's keys, so only the
    // counts change here.
    auto& usage = quotas->usage[MacAddress{0xa0, 0, 0, 0, 0, 0}];
    usage.hourly_bytes = 5;
    usage.total_bytes = 5;
  }
  const std::string used = R"("minute_used_bytes":0,"hourly_used_bytes":5,"daily_used_bytes":0,)"
                           R"("weekly_used_bytes":0,"monthly_used_bytes":0,"total_used_bytes":5)";
  const auto listed = world.call("GET", "/api/traffic/quotas");
  ASSERT_EQ(listed.status, 200);
  const auto quotas = Json::parse(listed.body)["data"]["quotas"];
  // Listed in ascending MAC text order: 00:11... before 0a:... before a0:....
  ASSERT_EQ(quotas.size(), 3u);
  EXPECT_EQ(quotas[0]["mac"], "00:11:22:33:44:55");
  EXPECT_EQ(quotas[1]["mac"], "0a:00:00:00:00:00");
  // Hourly usage 5 reaches the hourly limit 5, so the device is blocked with hourly exceeded;
  // total usage 5 is below the total limit 9.
  EXPECT_EQ(quotas[2].dump(), quota_row("a0:00:00:00:00:00", limits, used, true, R"("hourly")"));
  // A new limit keeps what was used in the periods in progress.
  const std::string raised =
      R"("minute_bytes":0,"hourly_bytes":50,"daily_bytes":0,"weekly_bytes":0,)"
      R"("monthly_bytes":0,"total_bytes":5)";
  // Raising hourly to 50 and lowering total to 5 keeps the used counts. Total 5 now reaches its
  // limit of 5, so the device stays blocked with total exceeded instead. The delete in capitals
  // matches the lowercase entry, and the second delete finds nothing.
  run_steps(world,
            {
                {"replace the limits", "POST", "/api/traffic/quotas",
                 R"({"mac":"a0:00:00:00:00:00","minute_bytes":0,"hourly_bytes":50,)"
                 R"("daily_bytes":0,"weekly_bytes":0,"monthly_bytes":0,"total_bytes":5})",
                 200,
                 R"({"status":"success","data":)" +
                     quota_row("a0:00:00:00:00:00", raised, used, true, R"("total")") +
                     R"(,"message":null})",
                 ""},
                {"delete", "DELETE", "/api/traffic/quotas", R"({"mac":"0A:00:00:00:00:00"})", 200,
                 kOk, ""},
                {"delete again", "DELETE", "/api/traffic/quotas", R"({"mac":"0a:00:00:00:00:00"})",
                 404, error_body("Traffic quota not found"), ""},
                {"delete with an empty body",
                 "DELETE",
                 "/api/traffic/quotas",
                 {},
                 500,
                 kServerError,
                 "EOF while parsing a value"},
            });
  // The file the requests wrote holds the two remaining devices in MAC order, each with its limits
  // and its usage.
  const auto saved = parse_quota_file(test::read_file(world.dir.path() / "traffic_quotas.json"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->entries.size(), 2u);
  EXPECT_EQ(saved->entries[0].mac, "00:11:22:33:44:55");
  EXPECT_EQ(saved->entries[1].mac, "a0:00:00:00:00:00");
  EXPECT_EQ(saved->entries[1].quota.hourly_bytes, 50u);
  EXPECT_EQ(saved->entries[1].usage.hourly_bytes, 5u);
}

TEST(TrafficPersistApi, WritesEverythingOrAnswersTheFirstFailure) {
  {
    // The arguments build a world whose storage is not enabled, so persist answers 400, with the
    // message naming the option.
    test::TrafficApiWorld off(kNoon, 600, false);
    run_steps(off, {{"storage off",
                     "POST",
                     "/api/traffic/persist",
                     {},
                     400,
                     error_body("Traffic storage is not enabled (use --traffic-enable-storage)"),
                     ""}});
    // The data directory stays empty.
    EXPECT_TRUE(test::list_directory(off.dir.path()).empty()) << "nothing is written";
  }
  test::TrafficApiWorld world(kNoon);
  {
    auto& store = *world.traffic->long_term_store;
    // An hour in progress and a closed hour give persist an accumulator checkpoint and a ring file
    // to write.
    store.accumulators.value[kPhone] = new_device_stats_accumulator(kNoon);
    HourlyRecord hour;
    hour.ts_start_ms = kNoon - 7'200'000;
    hour.ts_end_ms = kNoon - 3'600'000;
    place_closed_hour(store, kPhone, hour);
  }
  const auto longterm = world.dir.path() / "metrics" / "longterm";
  // The route does not read the body.
  run_steps(world, {{"all written", "POST", "/api/traffic/persist", "ignored", 200, kOk, ""}});
  EXPECT_TRUE(fs::exists(longterm / "aabbcc000001.ring"));
  EXPECT_TRUE(fs::exists(longterm / "accumulator.json"));
  EXPECT_TRUE(fs::exists(world.dir.path() / "traffic_quotas.json"));

  // accumulator.json cannot be replaced: the request fails, and the ring file and the quota
  // state are written all the same.
  fs::remove(longterm / "accumulator.json");
  // A rename cannot replace a non-empty directory, so the checkpoint write fails with "Is a
  // directory".
  fs::create_directories(longterm / "accumulator.json" / "occupied");
  fs::remove(longterm / "aabbcc000001.ring");
  fs::remove(world.dir.path() / "traffic_quotas.json");
  {
    auto& store = *world.traffic->long_term_store;
    HourlyRecord hour;
    // Another closed hour for the phone, so the ring has content to write again.
    hour.ts_start_ms = kNoon - 3'600'000;
    hour.ts_end_ms = kNoon;
    place_closed_hour(store, kPhone, hour);
  }
  run_steps(world, {{"accumulators not saved",
                     "POST",
                     "/api/traffic/persist",
                     {},
                     500,
                     kServerError,
                     "accumulator"}});
  // The checkpoint failure did not stop the ring file and quota writes.
  EXPECT_TRUE(fs::exists(longterm / "aabbcc000001.ring"));
  EXPECT_TRUE(fs::exists(world.dir.path() / "traffic_quotas.json"));
}

// A file the daemon keeps that it cannot use is the server's fault: the reply is 500, and the
// logged error names the file and says what the request was doing.
TEST(TrafficApiFileFaults, TheLoggedErrorNamesTheFileAndWhatWasBeingDone) {
  struct Row {
    const char* name;
    std::function<void(test::TrafficApiWorld&)> plant;
    Step step;
    std::vector<std::string> logged;  // "{dir}" stands for the data directory
    std::string never_logged;         // "" for nothing
  };
  const std::string binding = R"({"mac":"aa:bb:cc:00:00:01","hostname":"tv"})";
  // Returns a planter that puts a special file at the bindings path, with a size one byte over the
  // file limit.
  const auto bindings_file = [](test::SpecialFile kind) {
    return [kind](test::TrafficApiWorld& world) {
      test::plant_special_file(world.dir.path() / "hostname_bindings.txt", kind,
                               kDefaultFileLimit + 1);
    };
  };
  // never_logged guards against the bare reason being logged without the file and the step. In the
  // link row it guards against the binding being reported as set, and in the accumulator row
  // against the failure being described as a shutdown.
  const Row rows[] = {
      {"bindings file that is no regular file",
       bindings_file(test::SpecialFile::fifo),
       {"bind", "POST", "/api/traffic/bindings", binding, 500, kServerError, ""},
       {"Error handling request: Failed to save hostname binding for aa:bb:cc:00:00:01: read "
        "{dir}/hostname_bindings.txt: not a regular file"},
       "Error handling request: not a regular file"},
      {"bindings file past its limit",
       bindings_file(test::SpecialFile::oversized),
       {"bind", "POST", "/api/traffic/bindings", binding, 500, kServerError, ""},
       {fmt::format("Error handling request: Failed to save hostname binding for "
                    "aa:bb:cc:00:00:01: read {{dir}}/hostname_bindings.txt: larger than {} bytes",
                    kDefaultFileLimit)},
       "Error handling request: larger than"},
      {"bindings file that is a link to another user's private file",
       bindings_file(test::SpecialFile::private_file_link),
       {"bind", "POST", "/api/traffic/bindings", binding, 500, kServerError, ""},
       {"Error handling request: Failed to save hostname binding for aa:bb:cc:00:00:01: read "
        "{dir}/hostname_bindings.txt: a symbolic link, not followed"},
       "Hostname binding set"},
      {"accumulator.json that cannot be replaced",
       [](test::TrafficApiWorld& world) {
         const auto longterm = world.dir.path() / "metrics" / "longterm";
         fs::create_directories(longterm / "accumulator.json" / "occupied");
         world.traffic->long_term_store->accumulators.value[kPhone] =
             new_device_stats_accumulator(kNoon);
       },
       {"persist", "POST", "/api/traffic/persist", {}, 500, kServerError, ""},
       {"Failed to save accumulators for a persist request: rename ",
        "{dir}/metrics/longterm/accumulator.json: Is a directory (os error 21)",
        "Error handling request: Failed to save accumulators for a persist request: rename "},
       "during shutdown"},
      {"rate-limit settings that cannot be replaced",
       [](test::TrafficApiWorld& world) {
         const auto settings = world.dir.path() / "rate_limit_policy.txt";
         fs::remove(settings);
         fs::create_directories(settings / "occupied");
       },
       {"defaults", "POST", "/api/traffic/rate_limit/default",
        R"({"wan_rx_rate_limit":1000,"wan_tx_rate_limit":2000})", 500, kServerError, ""},
       // The step and the temporary file, then the target and the system's reason, on the line.
       {"Error handling request: rename {dir}/rate_limit_policy.txt.tmp.",
        " to {dir}/rate_limit_policy.txt: Is a directory (os error 21)"},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TrafficApiWorld world(kNoon);
    row.plant(world);
    test::LogCapture logs(spdlog::level::info);
    const auto reply = world.call(row.step.method, row.step.target, row.step.body);
    EXPECT_EQ(reply.status, row.step.status) << reply.body;
    EXPECT_EQ(reply.body, row.step.reply);
    for (const auto& text : row.logged) {
      // The texts are format strings read at run time, so fmt::runtime is needed, and {dir} is
      // filled with the data directory. In the oversized row the first format has doubled braces,
      // so {dir} survives it.
      const auto expected =
          fmt::format(fmt::runtime(text), fmt::arg("dir", world.dir.path().string()));
      EXPECT_TRUE(any_line_has(logs, expected)) << expected;
    }
    if (!row.never_logged.empty()) {
      EXPECT_FALSE(any_line_has(logs, row.never_logged)) << row.never_logged;
    }
    // No small regular file in the data directory may hold the private file's text, which shows
    // the link was not followed to copy it. Symbolic links and files over 4096 bytes are skipped.
    for (const auto& entry : fs::recursive_directory_iterator(world.dir.path())) {
      if (!entry.is_regular_file() || entry.is_symlink() || entry.file_size() > 4096) continue;
      EXPECT_EQ(test::read_file(entry.path()).find(test::kPrivateFileText), std::string::npos)
          << entry.path();
    }
  }
}

// --- DELETE /api/traffic/devices --------------------------------------------------------------

struct KnownPhone : test::TrafficApiWorld {
  // Gives the phone an entry in every store a removal clears, and the laptop a place in several of
  // them, so the tests can check that only the phone's entries go.
  KnownPhone() : TrafficApiWorld(kNoon) {
    add_device(kPhone, Ipv4Address{192, 168, 1, 5});
    add_device(kLaptop, Ipv4Address{192, 168, 1, 6});
    {
      // neighbor_online is written under its mutex.
      std::lock_guard lock(manager->neighbor_online.mutex);
      manager->neighbor_online.value[kPhone] = true;
    }
    manager->ipv6_usable.replace({kPhone});
    auto& lt = *traffic->long_term_store;
    lt.accumulators.value[kPhone] = new_device_stats_accumulator(kNoon);
    HourlyRecord hour;
    hour.ts_start_ms = kNoon - 7'200'000;
    hour.ts_end_ms = kNoon - 3'600'000;
    place_closed_hour(lt, kPhone, hour);
    // The flush writes the closed hour to the phone's ring file, the path ring_file() returns.
    EXPECT_TRUE(flush_traffic_storage(lt).has_value());
    traffic->realtime_store->record_samples(kNoon, {{kPhone, DeviceTraffic{}}});
    bindings->names[kPhone] = "phone";
    // The binding is also written to hostname_bindings.txt.
    EXPECT_TRUE(set_hostname_binding(*bindings, dir.path(), kPhone, "phone").has_value());
    traffic->rate_limit_whitelist->value = {kPhone, kLaptop};
    // The laptop's rule lives only in memory: the file is the removal's to bring up to date.
    traffic->scheduled_limits->value = {
        ScheduledLimit{.id = "r1", .mac = kPhone, .days = 1},
        ScheduledLimit{.id = "r2", .mac = kLaptop, .days = 2},
    };
    // Only r1 is saved, so until a removal rewrites the file it lacks r2.
    EXPECT_TRUE(save_scheduled_limits(
                    dir.path(), std::vector<ScheduledLimit>{traffic->scheduled_limits->value[0]})
                    .has_value());
    {
      auto quotas = traffic->quota_store->lock();
      quotas->limits[kPhone].daily_bytes = 100;
      quotas->usage[kPhone].daily_bytes = 3;
      // Writes traffic_quotas.json with the phone's limit and usage.
      EXPECT_TRUE(save_quota_state(*quotas, *clock).has_value());
    }
    traffic->last_snapshot->value[kPhone] = ::TrafficCounters{};
  }

  // The ring file is named after the MAC in lowercase hex without separators.
  fs::path ring_file() const { return dir.path() / "metrics" / "longterm" / "aabbcc000001.ring"; }
};

TEST(DeviceRemovalApi, ForgetsTheDeviceEverywhereAndLeavesOthers) {
  KnownPhone world;
  run_steps(world,
            {{"remove the phone, MAC in capitals", "DELETE", "/api/traffic/devices",
              R"({"mac":"AA:BB:CC:00:00:01"})", 200, kOk, "Device deleted: aa:bb:cc:00:00:01"}});
  EXPECT_FALSE(get_device(*world.manager, kPhone).has_value());
  EXPECT_TRUE(get_device(*world.manager, kLaptop).has_value());
  EXPECT_FALSE(world.manager->neighbor_online.copy().contains(kPhone));
  EXPECT_FALSE(world.manager->ipv6_usable.copy().contains(kPhone));
  EXPECT_FALSE(world.traffic->realtime_store->ring_of(kPhone).has_value());
  EXPECT_FALSE(world.traffic->long_term_store->rings.copy().contains(kPhone));
  EXPECT_FALSE(world.traffic->long_term_store->accumulators.copy().contains(kPhone));
  EXPECT_FALSE(fs::exists(world.ring_file()));
  EXPECT_TRUE(world.bindings->names.empty());
  // The bindings file keeps its header and has no entries.
  EXPECT_EQ(test::read_file(world.dir.path() / "hostname_bindings.txt"), "# mac hostname\n");
  EXPECT_EQ(world.traffic->rate_limit_whitelist->copy(), std::set<MacAddress>{kLaptop});
  EXPECT_EQ(test::read_file(world.dir.path() / "rate_limit_policy.txt"),
            "false\n0 0\naa:bb:cc:00:00:02\n");
  ASSERT_EQ(world.traffic->scheduled_limits->copy().size(), 1u);
  EXPECT_EQ(world.traffic->scheduled_limits->copy()[0].id, "r2");
  // The schedule file now matches memory, so it holds r2, which before the removal was only in
  // memory.
  EXPECT_EQ(test::read_file(world.dir.path() / "rate_limits_schedule.txt"),
            format_schedule_file(world.traffic->scheduled_limits->copy()));
  EXPECT_TRUE(world.traffic->quota_store->lock()->limits.empty());
  const auto quotas = parse_quota_file(test::read_file(world.dir.path() / "traffic_quotas.json"));
  ASSERT_TRUE(quotas.has_value());
  // The saved quota file has no entries left.
  EXPECT_TRUE(quotas->entries.empty());
  EXPECT_TRUE(world.traffic->last_snapshot->copy().empty());

  // With the device gone from the table and its history gone, the MAC is unknown.
  run_steps(world, {{"a second removal finds nothing", "DELETE", "/api/traffic/devices",
                     R"({"mac":"aa:bb:cc:00:00:01"})", 404, error_body("Device not found"), ""}});
}

// accumulator.json may hold the device's hour in progress from the last checkpoint: a crash
// before the next one would bring that hour back at the next start. Rewriting the whole
// checkpoint (every device's samples of the hour) for each removal would make a removal cost as
// much as a checkpoint, so the checkpoint stays as it is; once the reply has come, a start on the
// directory as it stands (a kill -9 right after the reply) restores no hour of the device.
TEST(DeviceRemovalApi, ARemovalLastsBeforeTheReplyWithoutRewritingTheCheckpoint) {
  KnownPhone world;
  auto& store = *world.traffic->long_term_store;
  {
    std::lock_guard lock(store.accumulators.mutex);
    // The laptop gets an hour in progress too, so the checkpoint holds two devices.
    store.accumulators.value[kLaptop] = new_device_stats_accumulator(kNoon);
  }
  ASSERT_TRUE(save_accumulators(store).has_value());
  const fs::path file = store.dir() / kAccumulatorFileName;
  const auto checkpoint = test::read_file(file);
  // Before any removal, a start would restore both hours.
  ASSERT_EQ(hours_a_start_restores(world), (std::set<MacAddress>{kPhone, kLaptop}));

  run_steps(world, {{"remove the phone", "DELETE", "/api/traffic/devices",
                     R"({"mac":"aa:bb:cc:00:00:01"})", 200, kOk, ""}});
  // The checkpoint is byte for byte the same as before the removal.
  EXPECT_EQ(file_or_none(file), checkpoint) << "the checkpoint is not rewritten";
  // Even so, a start would restore only the laptop's hour, because the removal record keeps the
  // phone out.
  EXPECT_EQ(hours_a_start_restores(world), std::set<MacAddress>{kLaptop});
  run_steps(world, {{"remove the laptop", "DELETE", "/api/traffic/devices",
                     R"({"mac":"aa:bb:cc:00:00:02"})", 200, kOk, ""}});
  EXPECT_EQ(file_or_none(file), checkpoint);
  EXPECT_TRUE(hours_a_start_restores(world).empty());

  // The next checkpoint, written without them, is the last word: the removals' record goes.
  ASSERT_TRUE(save_accumulators(store).has_value());
  // With both devices removed no hour is in progress, so no checkpoint file remains.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(store.dir() / kRemovalRecordName));
}

// A removal waits for the checkpoint the storage writes may be making (its record goes with the
// checkpoint on disk): removals wait for it on the lane of those writes, so the other blocking
// routes go on.
TEST(DeviceRemovalApi, RemovalsWaitingForTheCheckpointHoldNoGeneralThread) {
  KnownPhone world;
  world.serve();  // before the calls of several threads
  auto& store = *world.traffic->long_term_store;
  std::future<test::HttpReply> removals[2];
  std::future<test::HttpReply> bindings;
  {
    // Holding the checkpoint file mutex makes the removals wait where they wait for a checkpoint.
    std::lock_guard checkpoint(store.accumulator_file_mutex());
    const std::string macs[] = {"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"};
    for (std::size_t i = 0; i < std::size(macs); ++i) {
      removals[i] = std::async(std::launch::async,
                               [&world, body = fmt::format(R"({{"mac":"{}"}})", macs[i])] {
                                 return world.call("DELETE", "/api/traffic/devices", body);
                               });
    }
    // Waits until at least one removal is blocked on the mutex, so the GET below is made while a
    // removal waits.
    ASSERT_TRUE(test::eventually(
        [&] { return testing::threads_waiting_on(store.accumulator_file_mutex()) >= 1; }));
    bindings = std::async(std::launch::async,
                          [&world] { return world.call("GET", "/api/traffic/bindings"); });
    // Generous, and within the client's own limit: the reply needs no lock the removals hold.
    EXPECT_EQ(bindings.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a removal waiting for the checkpoint holds up the other routes";
  }
  // Once the mutex is released, both removals finish.
  EXPECT_EQ(bindings.get().status, 200);
  for (auto& removal : removals) EXPECT_EQ(removal.get().status, 200);
  EXPECT_FALSE(get_device(*world.manager, kPhone).has_value());
  EXPECT_FALSE(get_device(*world.manager, kLaptop).has_value());
}

// A MAC that is neither in the table nor has any history kept: nothing to forget.
TEST(DeviceRemovalApi, AnUnknownDeviceTouchesNothing) {
  KnownPhone world;
  // The phone is taken out of the table and its accumulator, ring and ring file are deleted by
  // hand. Its binding, whitelist entry, rule and quota remain, for the checks below.
  remove_device(*world.manager, kPhone);
  auto& store = *world.traffic->long_term_store;
  store.accumulators.value.erase(kPhone);
  store.rings.value.erase(kPhone);
  fs::remove(world.ring_file());
  const auto before = test::read_file(world.dir.path() / "hostname_bindings.txt");
  const auto checkpoint = test::read_file(store.dir() / kAccumulatorFileName);
  run_steps(world, {{"not in the table, no history", "DELETE", "/api/traffic/devices",
                     R"({"mac":"aa:bb:cc:00:00:01"})", 404, error_body("Device not found"), ""},
                    {"bad MAC", "DELETE", "/api/traffic/devices", R"({"mac":"aa:bb:cc:00:00"})",
                     500, kServerError, "Invalid MAC address format"},
                    {"no body",
                     "DELETE",
                     "/api/traffic/devices",
                     {},
                     500,
                     kServerError,
                     "EOF while parsing a value"}});
  // Neither the 404 nor the refused bodies changed any other store of the MAC.
  EXPECT_EQ(world.bindings->names.size(), 1u);
  EXPECT_EQ(world.traffic->rate_limit_whitelist->copy().size(), 2u);
  EXPECT_EQ(world.traffic->scheduled_limits->copy().size(), 2u);
  EXPECT_EQ(world.traffic->quota_store->lock()->limits.size(), 1u);
  EXPECT_EQ(test::read_file(world.dir.path() / "hostname_bindings.txt"), before);
  EXPECT_EQ(test::read_file(store.dir() / kAccumulatorFileName), checkpoint);
  // No removal record is written for a device that was not found.
  EXPECT_FALSE(fs::exists(store.dir() / kRemovalRecordName));
}

// The laptop in the table with its ring file and a copy of an older one set aside; the phone's
// binding, whitelist entry, rule and quota, and whatever history a row gives it.
struct PhoneWithHistory : test::TrafficApiWorld {
  // The phone is not in the table. The laptop is, with a ring file and an older copy set aside
  // under .unreadable-. Those and the phone's .bak must survive a phone removal.
  PhoneWithHistory() : TrafficApiWorld(kNoon) {
    add_device(kLaptop, Ipv4Address{192, 168, 1, 6});
    auto& lt = *traffic->long_term_store;
    HourlyRecord hour;
    hour.ts_start_ms = kNoon - 7'200'000;
    hour.ts_end_ms = kNoon - 3'600'000;
    place_closed_hour(lt, kLaptop, hour);
    EXPECT_TRUE(flush_traffic_storage(lt).has_value());
    test::write_file(dir_of_history() / "aabbcc000002.ring.unreadable-1765370000000", "old");
    // The owner's own copy: no name the daemon gives.
    test::write_file(dir_of_history() / "aabbcc000001.ring.bak", "mine");
    bindings->names[kPhone] = "phone";
    EXPECT_TRUE(set_hostname_binding(*bindings, dir.path(), kPhone, "phone").has_value());
    traffic->rate_limit_whitelist->value = {kPhone, kLaptop};
    traffic->scheduled_limits->value = {ScheduledLimit{.id = "r1", .mac = kPhone, .days = 1}};
    EXPECT_TRUE(save_scheduled_limits(dir.path(), traffic->scheduled_limits->value).has_value());
    auto quotas = traffic->quota_store->lock();
    quotas->limits[kPhone].daily_bytes = 100;
    EXPECT_TRUE(save_quota_state(*quotas, *clock).has_value());
  }

  fs::path dir_of_history() const { return traffic->long_term_store->dir(); }

  // The names in the history directory that belong to the device (either case).
  std::set<std::string> files_of(const MacAddress& mac) const {
    std::set<std::string> names;
    const auto hex = mac_to_hex(mac);
    for (const auto& entry : fs::directory_iterator(dir_of_history())) {
      auto name = entry.path().filename().string();
      std::string lower = name;
      // Lowercases the name before comparing, so AABBCC000001.ring counts as the phone's.
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower.starts_with(hex)) names.insert(name);
    }
    return names;
  }
};

// A device gone from the table may still have history kept for it: its hour in progress from
// before a restart (waiting for its return), its hours, ring files that start-up could not read
// and set aside or left as they were. Asked to forget the device, the daemon forgets that too,
// with the rest of what it keeps for the MAC; and a device's set-aside ring files go with it.
TEST(DeviceRemovalApi, TheStoredHistoryOfADeviceIsRemovedWhetherOrNotItIsInTheTable) {
  struct Row {
    const char* name;
    std::function<void(PhoneWithHistory&)> plant;
  };
  // A valid ring file with one closed hour, for the rows that plant one under the phone's name.
  const auto ring_bytes = [] {
    HourlyRecord hour;
    hour.ts_start_ms = kNoon - 7'200'000;
    hour.ts_end_ms = kNoon - 3'600'000;
    return encode_ring_file(kLongTermCapacity,
                            {{ring_slot_key(hour.ts_end_ms, kLongTermCapacity), hour}});
  };
  // Each row plants one kind of phone history. After the removal, only the owner's .bak copy may
  // remain.
  const Row rows[] = {
      {"an hour in progress kept from before a restart",
       [](PhoneWithHistory& w) {
         auto& lt = *w.traffic->long_term_store;
         // An hour in progress and an absent baseline, saved into the checkpoint, as a restart
         // would find them.
         lt.accumulators.value[kPhone] = new_device_stats_accumulator(kNoon - 60'000);
         lt.absent_baselines.value[kPhone] =
             DeviceBaseline{.last_sample_ms = kNoon - 1'000, .bytes = {}, .last_online_ts = 0};
         ASSERT_TRUE(save_accumulators(lt).has_value());
       }},
      {"closed hours in a ring and its file",
       [](PhoneWithHistory& w) {
         auto& lt = *w.traffic->long_term_store;
         HourlyRecord hour;
         hour.ts_start_ms = kNoon - 7'200'000;
         hour.ts_end_ms = kNoon - 3'600'000;
         place_closed_hour(lt, kPhone, hour);
         ASSERT_TRUE(flush_traffic_storage(lt).has_value());
       }},
      {"a ring file start-up set aside as unreadable",
       [](PhoneWithHistory& w) {
         test::write_file(w.dir_of_history() / "aabbcc000001.ring.unreadable-1765370000000",
                          "ZHT1");
       }},
      {"a ring file named in capitals and an older copy set aside",
       [&](PhoneWithHistory& w) {
         test::write_file(w.dir_of_history() / "AABBCC000001.ring", ring_bytes());
         test::write_file(w.dir_of_history() / "AABBCC000001.ring.superseded-1765370000000-1",
                          "ZHT1");
       }},
      {"a ring file start-up could not open, left in place to be read again",
       [&](PhoneWithHistory& w) {
         const auto path = w.dir_of_history() / "aabbcc000001.ring";
         test::write_file(path, ring_bytes());
         // Records the file as unread so it can be read again later; the removal must also drop
         // that record.
         leave_ring_file_unread(*w.traffic->long_term_store, kPhone, path,
                                Error("Cannot read ring file", {"open: Too many open files"}));
       }},
      {"a ring file start-up could neither read nor set aside",
       [](PhoneWithHistory& w) {
         test::write_file(w.dir_of_history() / "aabbcc000001.ring", "damaged");
         // Marks the damaged file as kept; the removal must remove it anyway.
         keep_ring_file(*w.traffic->long_term_store, kPhone);
       }},
      {"the set-aside ring files of a device in the table",
       [](PhoneWithHistory& w) {
         w.add_device(kPhone, Ipv4Address{192, 168, 1, 5});
         test::write_file(w.dir_of_history() / "aabbcc000001.ring.unreadable-1765370000000",
                          "ZHT1");
         test::write_file(w.dir_of_history() / "aabbcc000001.ring.superseded-1765370000001",
                          "ZHT1");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PhoneWithHistory world;
    row.plant(world);
    // Only the .bak and no accumulator would mean the row planted nothing, so this keeps a row
    // from passing without a test.
    ASSERT_FALSE(world.files_of(kPhone).size() == 1 &&
                 world.traffic->long_term_store->accumulators.copy().empty())
        << "the row plants some history";
    const auto laptop_files = world.files_of(kLaptop);
    run_steps(world,
              {{"forget the phone", "DELETE", "/api/traffic/devices",
                R"({"mac":"aa:bb:cc:00:00:01"})", 200, kOk, "Device deleted: aa:bb:cc:00:00:01"}});

    auto& store = *world.traffic->long_term_store;
    EXPECT_FALSE(get_device(*world.manager, kPhone).has_value());
    EXPECT_FALSE(store.accumulators.copy().contains(kPhone));
    EXPECT_FALSE(store.rings.copy().contains(kPhone));
    EXPECT_FALSE(store.absent_baselines.copy().contains(kPhone));
    // No kept ring file and no unread ring file remain recorded for the phone.
    EXPECT_FALSE(ring_file_kept(store, kPhone));
    EXPECT_FALSE(store.unread_ring_files.copy().contains(kPhone)) << "nothing is read again";
    // Every phone file but the .bak is gone, whatever its case or suffix.
    EXPECT_EQ(world.files_of(kPhone), std::set<std::string>{"aabbcc000001.ring.bak"});
    EXPECT_FALSE(hours_a_start_restores(world).contains(kPhone));
    // The rest of what the daemon keeps for the MAC goes as for any removal.
    EXPECT_TRUE(world.bindings->names.empty());
    EXPECT_EQ(world.traffic->rate_limit_whitelist->copy(), std::set<MacAddress>{kLaptop});
    EXPECT_TRUE(world.traffic->scheduled_limits->copy().empty());
    EXPECT_TRUE(world.traffic->quota_store->lock()->limits.empty());
    // The laptop keeps all of its own.
    EXPECT_TRUE(get_device(*world.manager, kLaptop).has_value());
    // The laptop's files, its set-aside copy included, are unchanged.
    EXPECT_EQ(world.files_of(kLaptop), laptop_files);
    EXPECT_TRUE(store.rings.copy().contains(kLaptop));

    run_steps(world, {{"nothing is left to forget", "DELETE", "/api/traffic/devices",
                       R"({"mac":"aa:bb:cc:00:00:01"})", 404, error_body("Device not found"), ""}});
  }
}

TEST(DeviceRemovalApi, AFailedStepLeavesTheDeviceListedSoTheRemovalCanBeRepeated) {
  KnownPhone world;
  // A directory that cannot be removed where the ring file is.
  fs::remove(world.ring_file());
  // A non-empty directory at the ring file's path cannot be removed, so the removal fails at that
  // step.
  fs::create_directories(world.ring_file() / "occupied");
  run_steps(world, {{"the ring file cannot go", "DELETE", "/api/traffic/devices",
                     R"({"mac":"aa:bb:cc:00:00:01"})", 500, kServerError, ""}});
  EXPECT_TRUE(get_device(*world.manager, kPhone).has_value());
  // The device is still listed, so the same request can be sent again.
  EXPECT_EQ(world.bindings->names.size(), 1u) << "the later steps have not run";

  // Clears the fault before the repeat.
  fs::remove_all(world.ring_file());
  run_steps(world, {{"repeated", "DELETE", "/api/traffic/devices", R"({"mac":"aa:bb:cc:00:00:01"})",
                     200, kOk, ""}});
  EXPECT_FALSE(get_device(*world.manager, kPhone).has_value());
  EXPECT_TRUE(world.bindings->names.empty());
}

// The device's history goes in two steps that can fail: the record that keeps its hour in
// progress out of the next start and the removal of its ring file. When either fails, the error
// reply is the whole truth: the device is still listed with all of its history, in memory and on
// disk (a start after the failure brings its hour back), so that nothing is lost and a repeated
// removal finishes the job.
TEST(DeviceRemovalApi, AFailedHistoryStepLeavesTheDeviceWhole) {
  struct Row {
    const char* name;
    // Makes the step fail; returns what takes the fault away again.
    std::function<std::function<void()>(KnownPhone&)> block;
    std::string logged;
    bool ring_file_kept;  // false where the fault itself stands at the ring file's path
  };
  // The removal record lives in the history directory, beside the checkpoint.
  const auto record_of = [](KnownPhone& w) {
    return w.traffic->long_term_store->dir() / kRemovalRecordName;
  };
  const Row rows[] = {
      {"the removal cannot be recorded",
       [&](KnownPhone& w) -> std::function<void()> {
         // A directory where the record goes makes opening the record fail.
         fs::create_directories(record_of(w) / "occupied");
         return [&w, &record_of] { fs::remove_all(record_of(w)); };
       },
       "Error handling request: open ", true},
      {"the ring file cannot go",
       [](KnownPhone& w) -> std::function<void()> {
         fs::remove(w.ring_file());
         // A non-empty directory takes the ring file's place, so the file cannot be removed. That
         // is why this row cannot compare the ring file's bytes.
         fs::create_directories(w.ring_file() / "occupied");
         return [&w] { fs::remove_all(w.ring_file()); };
       },
       "Error handling request: remove ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KnownPhone world;
    auto& store = *world.traffic->long_term_store;
    // The ring file's bytes before the fault, to check that the failed removal left them.
    const auto ring_bytes = test::read_file(world.ring_file());
    // The checkpoint would restore the phone's hour before the removal is tried.
    ASSERT_TRUE(hours_a_start_restores(world).contains(kPhone));
    const auto unblock = row.block(world);
    run_steps(world, {{"remove the phone", "DELETE", "/api/traffic/devices",
                       R"({"mac":"aa:bb:cc:00:00:01"})", 500, kServerError, row.logged}});
    EXPECT_TRUE(get_device(*world.manager, kPhone).has_value());
    EXPECT_TRUE(store.accumulators.copy().contains(kPhone)) << "the hour in progress";
    EXPECT_EQ(store.rings.copy().count(kPhone), 1u) << "the hourly history";
    EXPECT_TRUE(world.traffic->realtime_store->ring_of(kPhone).has_value()) << "the live samples";
    if (row.ring_file_kept) {
      EXPECT_TRUE(file_or_none(world.ring_file()) == ring_bytes) << "the ring file";
    }
    // A start would still restore the hour, so the failed removal left the device whole on disk
    // too.
    EXPECT_TRUE(hours_a_start_restores(world).contains(kPhone)) << "the hour on disk";

    // Clears the fault; the repeated removal then completes every step.
    unblock();
    run_steps(world, {{"repeated", "DELETE", "/api/traffic/devices",
                       R"({"mac":"aa:bb:cc:00:00:01"})", 200, kOk, ""}});
    EXPECT_FALSE(get_device(*world.manager, kPhone).has_value());
    EXPECT_FALSE(store.accumulators.copy().contains(kPhone));
    EXPECT_FALSE(store.rings.copy().contains(kPhone));
    EXPECT_FALSE(fs::exists(world.ring_file()));
    EXPECT_FALSE(hours_a_start_restores(world).contains(kPhone));
  }
}

// Once the device's ring file is unlinked, nothing puts it back: a directory flush that fails
// after that cannot undo the removal, and a 500 would say nothing was removed while a restart
// finds it removed. The reply says what a restart finds, and the log names the unsynced directory.
TEST(DeviceRemovalApi, ARemovalStandsWhenTheDirectoryCannotBeFlushedAfterItsFilesWent) {
  KnownPhone world;
  auto& store = *world.traffic->long_term_store;
  ASSERT_TRUE(fs::exists(world.ring_file()));
  ASSERT_TRUE(hours_a_start_restores(world).contains(kPhone));
  // Every directory sync of the store now fails with EIO, and the files it would sync are already
  // unlinked by then.
  store.sync_dir_with([](const fs::path& dir) -> Result<void> {
    return std::unexpected(os_error(fmt::format("sync {}", dir.string()), EIO));
  });
  // The reply is still 200 because the files are gone; the warning names the directory whose sync
  // failed and the sync error.
  run_steps(world,
            {{"remove the phone", "DELETE", "/api/traffic/devices",
              R"({"mac":"aa:bb:cc:00:00:01"})", 200, kOk,
              fmt::format("[WARN  marrowtide_pellmoray::storage::traffic] Device aabbcc000001 "
                          "removed, but the removal of its files from {0} is not synced to "
                          "disk: sync {0}: ",
                          store.dir().string())}});
  EXPECT_FALSE(get_device(*world.manager, kPhone).has_value());
  // The steps after the history ran despite the sync failure.
  EXPECT_TRUE(world.bindings->names.empty()) << "the later steps ran";
  // What a restart finds agrees.
  EXPECT_FALSE(fs::exists(world.ring_file()));
  EXPECT_FALSE(hours_a_start_restores(world).contains(kPhone));
  // A second removal finds nothing, as a restart would.
  run_steps(world, {{"nothing is left to forget", "DELETE", "/api/traffic/devices",
                     R"({"mac":"aa:bb:cc:00:00:01"})", 404, error_body("Device not found"), ""}});
}

}  // namespace
}  // namespace mp::traffic_settings_api_test
