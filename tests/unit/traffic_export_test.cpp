/*
 * Checks hand_over_export, which posts a device batch as JSON to a URL on a BlockingPool thread.
 * It also checks the ExportState shared between calls: in_flight marks a running request and
 * pending keeps the newest batch handed over. A local HttpListener records each request, and
 * answers with a chosen status or hangs.
 */
#include "modules/traffic/export/traffic_export.hpp"

#include <gtest/gtest.h>

#include "runtime/blocking.hpp"
#include "support/eventually.hpp"
#include "support/http_listener.hpp"

namespace mp {
namespace {

// One device with only mac and ip set, so every counter in the body is 0 and hostname is empty.
ExportBatch batch_at(std::uint64_t ts) {
  ExportDevice device;
  device.mac = "aa:bb:cc:dd:ee:01";
  device.ip = "10.0.0.2";
  return ExportBatch{.ts_ms = ts, .devices = {device}};
}

// Waits until the running export has ended.
bool wait_idle(const ExportState& state) {
  return test::eventually([&] { return !state.in_flight.load(); });
}

TEST(TrafficExport, PostsTheNewestListByteForByteToTheTrimmedUrl) {
  // The listener answers 500, and the test expects that status to end the export all the same.
  test::HttpListener listener(500);
  BlockingPool pool(1);
  auto state = make_export_state();
  // The URL has leading spaces and a trailing newline; the request reaching /devices shows it is
  // trimmed.
  hand_over_export(state, "  " + listener.url("/devices") + "\n", batch_at(1765645500123), pool);
  const auto got = listener.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_line, "POST /devices HTTP/1.1");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body,
            R"({"ts_ms":1765645500123,"devices":[{"mac":"aa:bb:cc:dd:ee:01","ip":"10.0.0.2",)"
            R"("hostname":"","total_rx_bytes":0,"total_tx_bytes":0,"total_rx_rate":0,)"
            R"("total_tx_rate":0,"lan_rx_bytes":0,"lan_tx_bytes":0,"lan_rx_rate":0,)"
            R"("lan_tx_rate":0,"wan_rx_bytes":0,"wan_tx_bytes":0,"wan_rx_rate":0,)"
            R"("wan_tx_rate":0,"last_online_ts":0}]})");
  ASSERT_TRUE(wait_idle(*state)) << "an error status ends the export like any reply";
}

TEST(TrafficExport, OneRequestInFlightAndTheNewestListAfterIt) {
  // This listener never answers, so the first request stays in flight until its time-out.
  test::HttpListener listener(200, /*hang=*/true);
  BlockingPool pool(1);
  auto state = make_export_state();
  hand_over_export(state, listener.url(), batch_at(1), pool);
  ASSERT_EQ(listener.wait_for(1).size(), 1u);
  // While the first request hangs, later lists only replace the pending one.
  hand_over_export(state, listener.url(), batch_at(2), pool);
  hand_over_export(state, listener.url(), batch_at(3), pool);
  // Of batches 2 and 3, only the later one is kept as pending.
  EXPECT_EQ(state->pending.copy()->ts_ms, 3u);
  ASSERT_TRUE(wait_idle(*state));  // the time-out abandons the first request
  // Still one request after the time-out: the end of a request does not send the pending batch.
  EXPECT_EQ(listener.received().size(), 1u);
  // The next hand-over sends its own batch 4, not the stored batch 3.
  hand_over_export(state, listener.url(), batch_at(4), pool);
  const auto got = listener.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body, export_body_json(batch_at(4)));
  ASSERT_TRUE(wait_idle(*state));
}

TEST(TrafficExport, NothingForABlankUrlAndOtherSchemesEndAtOnce) {
  BlockingPool pool(1);
  auto state = make_export_state();
  // A URL of white space alone stores nothing and starts nothing.
  hand_over_export(state, " \t ", batch_at(1), pool);
  EXPECT_FALSE(state->pending.copy().has_value());
  EXPECT_FALSE(state->in_flight.load());
  // With a non-HTTP scheme, batch 2 is stored as pending and in_flight clears again.
  hand_over_export(state, "ftp://127.0.0.1/x", batch_at(2), pool);
  ASSERT_TRUE(wait_idle(*state));
  EXPECT_EQ(state->pending.copy()->ts_ms, 2u);
}

}  // namespace
}  // namespace mp
