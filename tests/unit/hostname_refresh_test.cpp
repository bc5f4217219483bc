#include "device/hostname_refresh.hpp"

#include <gtest/gtest.h>

#include "support/addresses.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

using test::mac;

namespace fs = std::filesystem;

TEST(ParseHostHints, MacMembersWithANonEmptyName) {
  struct Row {
    const char* name;
    const char* reply;
    std::vector<HostHint> expected;
  };
  const Row rows[] = {
      {"four members, two hints",
       R"({"aa:bb:cc:dd:ee:01":{"name":"phone","ipaddrs":["192.168.1.5"]},
           "AABBCCDDEE02":{"name":"tv"},"x":{"name":"y"},"aa:bb:cc:dd:ee:03":{"name":""}})",
       {{mac("aa:bb:cc:dd:ee:02"), "tv"}, {mac("aa:bb:cc:dd:ee:01"), "phone"}}},
      {"value shapes",
       R"({"aa:bb:cc:dd:ee:01":"phone","aa:bb:cc:dd:ee:02":{"name":5},
                           "aa:bb:cc:dd:ee:03":{"ipaddrs":[]},"aa:bb:cc:dd:ee:04":{"name":"ok"}})",
       {{mac("aa:bb:cc:dd:ee:04"), "ok"}}},
      {"control characters are dropped from names",
       "{\"aa:bb:cc:dd:ee:01\":{\"name\":\"evil\\naa:bb:cc:dd:ee:02 x\\u0085\\t\"},"
       "\"aa:bb:cc:dd:ee:03\":{\"name\":\"\\r\\n\"}}",
       {{mac("aa:bb:cc:dd:ee:01"), "evilaa:bb:cc:dd:ee:02 x"}}},
      {"not an object", R"(["aa:bb:cc:dd:ee:01"])", {}},
      {"not json", "Failed to connect to ubus", {}},
      {"empty", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_host_hints(row.reply), row.expected);
  }
}

TEST(ReadHostHints, OnlyASuccessfulCallCounts) {
  struct Row {
    const char* name;
    bool started;
    int exit_code;
    std::size_t hints;
  };
  const Row rows[] = {{"success", true, 0, 1}, {"exit 1", true, 1, 0}, {"missing", false, -1, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> asked;
    SystemAccess system{[&](const std::vector<std::string>& argv) {
                          asked = argv;
                          CommandOutput out;
                          out.started = row.started;
                          out.exit_code = row.exit_code;
                          out.stdout_text = R"({"aa:bb:cc:dd:ee:01":{"name":"phone"}})";
                          return out;
                        },
                        "/nonexistent"};
    EXPECT_EQ(read_host_hints(system).size(), row.hints);
    EXPECT_EQ(asked, (std::vector<std::string>{"ubus", "call", "luci-rpc", "getHostHints"}));
  }
}

TEST(MergeHostHints, ManualBindingsWinAndOnlyChangesCount) {
  test::TempDir temp;
  const fs::path dir = temp.path();
  test::write_file(dir / "hostname_bindings.txt", "# mac hostname\nAABBCCDDEE01 manual\n");
  HostnameBindings bindings;
  bindings.names[mac("aa:bb:cc:dd:ee:01")] = "manual";
  bindings.names[mac("aa:bb:cc:dd:ee:02")] = "tv";
  bindings.names[mac("aa:bb:cc:dd:ee:09")] = "gone";
  {
    test::LogCapture capture(spdlog::level::debug);
    const std::vector<HostHint> hints = {{mac("aa:bb:cc:dd:ee:01"), "dhcp-name"},
                                         {mac("aa:bb:cc:dd:ee:02"), "tv"},
                                         {mac("aa:bb:cc:dd:ee:03"), "laptop"},
                                         {mac("aa:bb:cc:dd:ee:04"), "old"},
                                         {mac("aa:bb:cc:dd:ee:04"), "new"}};
    EXPECT_EQ(merge_host_hints(bindings, dir, hints), 3u);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[DEBUG marrowtide_pellmoray::command] "
                                                         "Updated 3 hostname bindings from ubus"}));
  }
  EXPECT_EQ(bindings.names,
            (std::map<MacAddress, std::string>{{mac("aa:bb:cc:dd:ee:01"), "manual"},
                                               {mac("aa:bb:cc:dd:ee:02"), "tv"},
                                               {mac("aa:bb:cc:dd:ee:03"), "laptop"},
                                               {mac("aa:bb:cc:dd:ee:04"), "new"},
                                               {mac("aa:bb:cc:dd:ee:09"), "gone"}}));
  {
    test::LogCapture capture(spdlog::level::debug);
    EXPECT_EQ(merge_host_hints(bindings, dir, {{mac("aa:bb:cc:dd:ee:02"), "tv"}}), 0u);
    EXPECT_TRUE(capture.lines().empty());
  }
  // Without a readable file every hinted MAC may be updated.
  fs::remove_all(dir);
  fs::create_directories(dir / "hostname_bindings.txt");
  EXPECT_EQ(merge_host_hints(bindings, dir, {{mac("aa:bb:cc:dd:ee:01"), "dhcp-name"}}), 1u);
  EXPECT_EQ(bindings.names[mac("aa:bb:cc:dd:ee:01")], "dhcp-name");
}

}  // namespace
}  // namespace mp
