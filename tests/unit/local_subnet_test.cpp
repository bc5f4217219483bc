/*
 * Tests CIDR parsing and the building of the local subnet list. Each table row expects either the
 * parsed network/netmask text or the exact error message. build_local_subnets puts the interface's
 * own subnet first and then adds only those listed pieces that parse, keeping duplicates.
 * split_subnet_list trims each piece, drops blank ones and keeps an unparsable piece together with
 * its error.
 */
#include "utils/local_subnet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/addresses.hpp"

namespace mp {
namespace {

using test::listed_subnets;

// Joins the dotted network and mask into one string, so that a row can compare both at once, or
// compare an error message in the same column.
std::string show_subnet(const LocalSubnet& subnet) {
  return format_ipv4(subnet.network) + "/" + format_ipv4(subnet.netmask);
}

TEST(Ipv4Cidr, ParsesOrNamesTheFault) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;  // network/netmask, or the error message
  };
  const Row rows[] = {
      {"host bits cleared", "192.168.2.77/24", "192.168.2.0/255.255.255.0"},
      {"prefix zero", "10.1.2.3/0", "0.0.0.0/0.0.0.0"},
      {"prefix 32 keeps the address", "10.1.2.3/32", "10.1.2.3/255.255.255.255"},
      {"odd prefix", "172.16.5.0/12", "172.16.0.0/255.240.0.0"},
      {"plus signs and leading zeros", "+010.0.0.1/+08", "10.0.0.0/255.0.0.0"},
      {"no prefix", "10.0.0.0", "Invalid CIDR format, expected IP/prefix (e.g., 192.168.2.0/24)"},
      {"two slashes", "10.0.0.0/8/1",
       "Invalid CIDR format, expected IP/prefix (e.g., 192.168.2.0/24)"},
      {"three octets", "10.0.0/8", "Invalid IP address format"},
      {"octet above 255", "10.0.0.256/8", "Invalid IP address octet: 256"},
      {"empty octet", "10..0.1/8", "Invalid IP address octet: "},
      {"blank not trimmed", " 10.0.0.0/8", "Invalid IP address octet:  10"},
      {"prefix not a number", "10.0.0.0/x", "Invalid prefix length: x"},
      {"prefix beyond u8", "10.0.0.0/300", "Invalid prefix length: 300"},
      {"prefix above 32", "10.0.0.0/33", "Prefix length must be between 0 and 32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto subnet = parse_ipv4_cidr(row.input);
    // Success and failure are folded into one string, so a single comparison covers both outcomes.
    EXPECT_EQ(subnet ? show_subnet(*subnet) : subnet.error().message(), row.expected);
  }
}

TEST(LocalSubnets, InterfaceSubnetFirstThenTheParsablePieces) {
  struct Row {
    const char* name;
    std::string additional;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"no additional subnets", "", {"192.168.1.0/255.255.255.0"}},
      {"blank, bad and good pieces",
       "10.0.0.0/8, ,bad, 172.16.5.0/12",
       {"192.168.1.0/255.255.255.0", "10.0.0.0/255.0.0.0", "172.16.0.0/255.240.0.0"}},
      {"duplicates of the interface subnet kept",
       "192.168.1.0/24,192.168.1.0/24",
       {"192.168.1.0/255.255.255.0", "192.168.1.0/255.255.255.0", "192.168.1.0/255.255.255.0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> shown;
    for (const auto& subnet : build_local_subnets({192, 168, 1, 1}, {255, 255, 255, 0},
                                                  listed_subnets(row.additional))) {
      shown.push_back(show_subnet(subnet));
    }
    EXPECT_EQ(shown, row.expected);
  }
}

TEST(LocalSubnets, SplitsTheListIntoTrimmedPieces) {
  // The non-breaking space before bad and the trailing tab are trimmed as well. The blank piece
  // between the commas is dropped, which leaves three pieces.
  const auto pieces = split_subnet_list(" 10.0.0.0/8 , ,\u00A0bad,172.16.5.0/12\t");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].text, "10.0.0.0/8");
  EXPECT_EQ(pieces[1].text, "bad");
  EXPECT_EQ(pieces[2].text, "172.16.5.0/12");
  ASSERT_TRUE(pieces[0].subnet);
  EXPECT_EQ(show_subnet(*pieces[0].subnet), "10.0.0.0/255.0.0.0");
  // An unparsable piece stays in the split result along with its error, whereas
  // build_local_subnets leaves it out.
  ASSERT_FALSE(pieces[1].subnet);
  EXPECT_EQ(pieces[1].subnet.error().message(),
            "Invalid CIDR format, expected IP/prefix (e.g., 192.168.2.0/24)");
}

}  // namespace
}  // namespace mp
