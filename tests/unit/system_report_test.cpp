/*
 * Tests the start-up system report. Parsers read the load average, total memory, CPU model and
 * OpenWrt identifiers from text, and system_report_lines turns a SystemInfo, the Options, the
 * optional os-release text and whether the data directory exists into leveled log lines. render
 * reduces each line to a level letter and its text, so that whole reports compare as string
 * vectors.
 */
#include "system/system_report.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "system/system_info.hpp"

namespace mp {
namespace {

TEST(SystemInfoSources, ParseWithTheirFallbacks) {
  // Keeps at most the first three fields, trimmed. With only two fields present, both are kept.
  EXPECT_EQ(parse_load_average("0.10 0.05 0.01 1/123 4567\n"), "0.10 0.05 0.01");
  EXPECT_EQ(parse_load_average("  0.10 0.05 \n"), "0.10 0.05");
  // MemTotal in kB is divided by 1024 and truncated: 16318412 / 1024 = 15935.55, giving 15935. A
  // missing or non-numeric MemTotal yields 0.
  EXPECT_EQ(parse_memory_mib("MemFree: 10 kB\nMemTotal:       16318412 kB\n"), 15935u);
  EXPECT_EQ(parse_memory_mib("MemFree: 10 kB\n"), 0u);
  EXPECT_EQ(parse_memory_mib("MemTotal: lots kB\n"), 0u);
  // The Hardware line is chosen over the model name line that follows it. Trailing blanks are
  // trimmed, and a key not followed by a tab before the colon gives nullopt.
  EXPECT_EQ(parse_cpu_model("processor\t: 0\nHardware\t: MediaTek MT7621\n"
                            "model name\t: MIPS 1004Kc V2.15\n"),
            "MediaTek MT7621");
  EXPECT_EQ(parse_cpu_model("model name\t: AMD EPYC  \n"), "AMD EPYC");
  EXPECT_EQ(parse_cpu_model("model name: no tab\n"), std::nullopt);
}

// Leading and trailing blanks and a trailing \r are dropped before the OPENWRT_ prefix is checked.
// Commented, lower-case and equals-less lines are skipped. A value is trimmed, then loses its
// double quotes only when a pair encloses it, so single quotes and a lone double quote stay.
TEST(SystemInfoSources, KeepsOnlyOpenWrtPairs) {
  const auto pairs = parse_openwrt_identifiers(
      "NAME=\"OpenWrt\"\n"
      "# OPENWRT_COMMENTED=1\n"
      "OPENWRT_BOARD=\"ramips/mt7621\"\r\n"
      "  OPENWRT_ARCH='mipsel_24kc'  \n"
      "OPENWRT_NOEQUALS\n"
      "OPENWRT_QUOTE=\"\n"
      "openwrt_lower=1\n"
      "OPENWRT_RELEASE= \"23.05.2 r23630\" \n");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"OPENWRT_BOARD", "ramips/mt7621"},
      {"OPENWRT_ARCH", "'mipsel_24kc'"},
      {"OPENWRT_QUOTE", "\""},
      {"OPENWRT_RELEASE", "23.05.2 r23630"},
  };
  EXPECT_EQ(pairs, expected);
}

// The fields the report's head prints, with uid 0 so that no root warning appears.
SystemInfo sample_info() {
  SystemInfo info;
  info.version = "0.2.0-test20260928";
  info.uid = 0;
  info.gid = 0;
  info.working_dir = "/root";
  info.os = "linux";
  info.arch = "aarch64";
  info.ip = "192.168.1.1";
  info.mask = "255.255.255.0";
  info.kernel = "Linux 6.6.30";
  info.hostname = "OpenWrt";
  info.load = "0.10 0.05 0.01";
  info.memory_mib = 1024;
  info.cpu_cores = 4;
  info.cpu_model = "ARMv8 Processor rev 4";
  return info;
}

// A warn line becomes "W "; every other level is shown as "I ".
std::vector<std::string> render(const std::vector<ReportLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    out.push_back((line.level == spdlog::level::warn ? "W " : "I ") + line.text);
  }
  return out;
}

// Every row shares the nine head lines, except the first, where a non-zero uid changes the Host
// line and adds the root warning after the working directory. Retention seconds shows
// traffic_realtime_window, whose default the third row shows to be 600. The flush line needs
// traffic enabled, not just the flush flag. OpenWrt pairs are printed with double quotes added,
// even around a single-quoted value, and os-release text without such pairs prints no heading.
TEST(SystemReport, ListsTheFactsAndSettingsInOrder) {
  const std::vector<std::string> head = {
      "I marrowtide-pellmoray v0.2.0-test20260928 started",
      "I Host: OpenWrt (uid=0, gid=0)",
      "I OS: linux",
      "I Kernel: Linux 6.6.30",
      "I Arch: aarch64",
      "I CPU: ARMv8 Processor rev 4 (4 cores)",
      "I Memory: 1024 MiB",
      "I Load: 0.10 0.05 0.01",
      "I Working directory: /root",
  };
  auto with_head = [&](std::vector<std::string> tail) {
    auto all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Row {
    const char* name;
    std::function<void(SystemInfo&, Options&)> change;
    std::optional<std::string> os_release;
    bool data_dir_exists;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"no module, not root, data directory missing",
       [](SystemInfo& info, Options& o) {
         info.uid = 1000;
         info.gid = 100;
         o.traffic.traffic_realtime_window = 0;
       },
       std::nullopt,
       false,
       {"I marrowtide-pellmoray v0.2.0-test20260928 started", "I Host: OpenWrt (uid=1000, gid=100)",
        "I OS: linux", "I Kernel: Linux 6.6.30", "I Arch: aarch64",
        "I CPU: ARMv8 Processor rev 4 (4 cores)", "I Memory: 1024 MiB", "I Load: 0.10 0.05 0.01",
        "I Working directory: /root",
        "W It is recommended to run as root to enable eBPF capabilities", "I Listening port: 8765",
        "I Data directory: /usr/share/marrowtide-pellmoray", "I Log level: info",
        "I Retention seconds: 0", "I Interface: br-lan (IP: 192.168.1.1, Mask: 255.255.255.0)",
        "I Enabled monitoring modules: None",
        "W Data directory does not exist and will be created during runtime: "
        "/usr/share/marrowtide-pellmoray"}},
      {"all modules, neighbour flush and OpenWrt identifiers",
       [](SystemInfo&, Options& o) {
         o.common.port = 9000;
         o.common.data_dir = "/tmp/mp";
         o.common.log_level = "DEBUG";
         o.traffic.enable_traffic = true;
         o.traffic.traffic_realtime_window = 300;
         o.traffic.traffic_neighbor_flush_enable = true;
         o.traffic.traffic_neighbor_flush_interval = 120;
         o.dns.enable_dns = true;
         o.connection.enable_connection = true;
       },
       "NAME=\"OpenWrt\"\nOPENWRT_BOARD=\"ramips/mt7621\"\nOPENWRT_ARCH='mipsel'\n", true,
       with_head(
           {"I Listening port: 9000", "I Data directory: /tmp/mp", "I Log level: DEBUG",
            "I Retention seconds: 300",
            "I Interface: br-lan (IP: 192.168.1.1, Mask: 255.255.255.0)",
            "I Enabled monitoring modules (3):", "I   \u2022 Traffic monitoring (retention: 300s)",
            "I   \u2022 DNS monitoring", "I   \u2022 Connection statistics monitoring",
            "I Traffic neighbor flush enabled (interval: 120s)",
            "I OpenWrt identifiers (/etc/os-release):", "I OPENWRT_BOARD=\"ramips/mt7621\"",
            "I OPENWRT_ARCH=\"'mipsel'\""})},
      {"flush line only with traffic on, os-release without OpenWrt pairs",
       [](SystemInfo&, Options& o) {
         o.dns.enable_dns = true;
         o.traffic.traffic_neighbor_flush_enable = true;
       },
       "NAME=Debian\n", true,
       with_head({"I Listening port: 8765", "I Data directory: /usr/share/marrowtide-pellmoray",
                  "I Log level: info", "I Retention seconds: 600",
                  "I Interface: br-lan (IP: 192.168.1.1, Mask: 255.255.255.0)",
                  "I Enabled monitoring modules (1):", "I   \u2022 DNS monitoring"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = sample_info();
    Options options;
    options.common.iface = "br-lan";
    // Each row starts from the same sample and default options, and changes only what it needs
    // before the report is built.
    row.change(info, options);
    EXPECT_EQ(render(system_report_lines(info, options, row.os_release, row.data_dir_exists)),
              row.expected);
  }
}

}  // namespace
}  // namespace mp
