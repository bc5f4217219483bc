/*
 * Tests the parsers that pull an interface's IPv4 address and netmask out of `ip addr` or
 * `ifconfig` text, its IPv6 prefixes out of inet6 lines, and its MAC out of an address file under
 * a given directory. Each test runs a table of inputs through one parser and compares a printed
 * result with the expected string, where nullopt means nothing usable was found. The MAC test uses
 * a fixture that makes a fresh directory per test and removes it afterwards.
 */
#include "utils/interface_address.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace mp {
namespace {

// One interface as `ip addr` prints it: two inet lines, then a unique-local and a link-local inet6
// line. Both the IPv4 and the IPv6 tests read it.
constexpr const char* kIpAddrBrLan =
    "5: br-lan: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP qlen 1000\n"
    "    link/ether 0a:1b:2c:3d:4e:5f brd ff:ff:ff:ff:ff:ff\n"
    "    inet 192.168.1.1/24 brd 192.168.1.255 scope global br-lan\n"
    "       valid_lft forever preferred_lft forever\n"
    "    inet 10.9.0.1/16 scope global br-lan\n"
    "    inet6 fd00:ab::1/60 scope global noprefixroute \n"
    "       valid_lft forever preferred_lft forever\n"
    "    inet6 fe80::81b:2cff:fe3d:4e5f/64 scope link tentative\n";

// Folds a result into one "address netmask" string, so that each row compares a single value and
// "nothing found" is a row too.
std::optional<std::string> show_found(const std::optional<InterfaceIpv4>& found) {
  if (!found) return std::nullopt;
  return format_ipv4(found->address) + " " + format_ipv4(found->netmask);
}

TEST(InterfaceIpv4, ReadsTheFirstUsableInetLineOfIp) {
  struct Row {
    const char* name;
    std::string output;
    std::optional<std::string> expected;
  };
  // In "bad lines skipped" the first three lines fail (octet 300, a second slash, prefix x). The
  // indented /33 line is still taken, with an all-ones mask, and /0 gives 0.0.0.0.
  const Row rows[] = {
      {"interface with two addresses", kIpAddrBrLan, "192.168.1.1 255.255.255.0"},
      {"bad lines skipped",
       "inet 300.1.1.1/24\ninet 10.0.0.1/8/2\ninet 10.0.0.2/x\n"
       "    inet 10.0.0.3/33 scope global\n",
       "10.0.0.3 255.255.255.255"},
      {"prefix zero", "inet 10.0.0.3/0\n", "10.0.0.3 0.0.0.0"},
      {"inet6 only", "    inet6 fe80::1/64 scope link\n", std::nullopt},
      {"command printed nothing", "", std::nullopt},
      {"error text", "Device \"nosuch\" does not exist.\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(show_found(parse_ip_addr_ipv4(row.output)), row.expected);
  }
}

TEST(InterfaceIpv4, ReadsBothIfconfigForms) {
  struct Row {
    const char* name;
    std::string output;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"busybox",
       "br-lan    Link encap:Ethernet  HWaddr 0A:1B:2C:3D:4E:5F\n"
       "          inet addr:192.168.1.1  Bcast:192.168.1.255  Mask:255.255.255.0\n"
       "          inet6 addr: fe80::81b:2cff:fe3d:4e5f/64 Scope:Link\n",
       "192.168.1.1 255.255.255.0"},
      {"net-tools",
       "br-lan: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
       "        inet 192.168.1.1  netmask 255.255.255.0  broadcast 192.168.1.255\n"
       "        inet6 fe80::1  prefixlen 64  scopeid 0x20<link>\n",
       "192.168.1.1 255.255.255.0"},
      {"later valid address replaces an earlier one",
       "inet addr:10.0.0.1 Mask:255.0.0.0\ninet addr:10.0.0.2 Mask:255.255.0.0\n",
       "10.0.0.2 255.0.0.0"},
      {"address without a mask", "inet addr:10.0.0.1\n", std::nullopt},
      {"mask that is not an address", "inet addr:10.0.0.1 Mask:junk\n", std::nullopt},
      {"command printed nothing", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(show_found(parse_ifconfig_ipv4(row.output)), row.expected);
  }
}

TEST(InterfaceIpv6, ListsEveryInet6LineInOrder) {
  std::string output = kIpAddrBrLan;
  // The three added lines have a prefix of 300, a zone suffix and a second slash; each is expected
  // to be skipped, leaving the two inet6 lines of the sample.
  output += "    inet6 fe80::2/300 scope link\n";
  output += "    inet6 fe80::%eth0/64\n";
  output += "    inet6 fe80::3/64/1\n";
  const auto prefixes = parse_ipv6_prefixes(output);
  ASSERT_EQ(prefixes.size(), 2u);
  EXPECT_EQ(prefixes[0], (Ipv6Prefix{*parse_ipv6_text("fd00:ab::1"), 60}));
  EXPECT_EQ(prefixes[1], (Ipv6Prefix{*parse_ipv6_text("fe80::81b:2cff:fe3d:4e5f"), 64}));
  EXPECT_TRUE(parse_ipv6_prefixes("").empty());
}

class SysClassNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent runs and separate tests from sharing one directory.
    root_ = std::filesystem::temp_directory_path() /
            ("mp-sysnet-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write_address(const std::string& iface, const std::string& text) {
    std::filesystem::create_directories(root_ / iface);
    std::ofstream(root_ / iface / "address") << text;
  }

  std::filesystem::path root_;
};

TEST_F(SysClassNet, ReadsTheInterfaceMac) {
  write_address("br-lan", "0a:1b:2c:3d:4e:5f\n");
  write_address("bad0", "not a mac\n");
  write_address("x", "0a:1b:2c:3d:4e:5f\n");
  struct Row {
    const char* name;
    std::string iface;
    std::optional<std::string> expected;
  };
  // The "../" row climbs back into the same root to a file "x" that holds a valid MAC, yet is
  // still refused, so a name with path parts fails even when it reaches a readable file.
  const Row rows[] = {
      {"trimmed and parsed", "br-lan", "0a:1b:2c:3d:4e:5f"},
      {"unparsable text", "bad0", std::nullopt},
      {"missing interface", "nosuch0", std::nullopt},
      {"path outside the directory", "../" + root_.filename().string() + "/x", std::nullopt},
      {"dot-dot", "..", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto mac = read_interface_mac(row.iface, root_.string());
    EXPECT_EQ(mac ? std::optional(format_mac(*mac)) : std::nullopt, row.expected);
  }
}

}  // namespace
}  // namespace mp
