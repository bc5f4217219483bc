/*
 * Tests the lease record's JSON form. Serializing writes product, interface, pid and token as one
 * object in that order without blanks, and deserializing reads that back. The table shows what is
 * accepted: an object with keys in any order, extra keys and surrounding blanks, or a four-element
 * array in field order. The pid must appear once as a non-negative whole number that fits in 32
 * bits. Trailing text, a missing field, a short array and any other top-level value are refused.
 */
#include "engine_guard/lease_record.hpp"

#include <gtest/gtest.h>

namespace mp {
namespace {

TEST(LeaseRecord, SerializesAsOneCompactLineInFieldOrder) {
  const LeaseRecord record{"marrowtide-pellmoray", "br-lan", 812,
                           "0f8e2b1c-5a1d-4c3e-9b7a-1234567890ab"};
  EXPECT_EQ(serialize_lease_record(record),
            R"({"product":"marrowtide-pellmoray","interface":"br-lan","pid":812,)"
            R"("token":"0f8e2b1c-5a1d-4c3e-9b7a-1234567890ab"})");
  const auto back = deserialize_lease_record(serialize_lease_record(record));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->token, record.token);
  EXPECT_EQ(back->pid, 812u);
}

TEST(LeaseRecord, ReadsTheAcceptedFormsAndRefusesTheRest) {
  struct Row {
    const char* name;
    const char* text;
    bool readable;
    std::uint32_t pid;
  };
  // 4294967295 is the largest 32-bit value, so the array row accepts it while 4294967296 further
  // down is refused.
  const Row rows[] = {
      {"keys in another order, extra key, blanks",
       R"( { "token":"t", "extra":[1], "pid":7, "interface":"eth0", "product":"p" } )", true, 7},
      {"array form in field order", R"(["p","eth0",4294967295,"t"])", true, 4294967295u},
      {"empty file", "", false, 0},
      {"not json", "pid=7", false, 0},
      {"missing token", R"({"product":"p","interface":"i","pid":7})", false, 0},
      {"duplicate pid", R"({"product":"p","interface":"i","pid":7,"pid":8,"token":"t"})", false, 0},
      {"pid as text", R"({"product":"p","interface":"i","pid":"7","token":"t"})", false, 0},
      {"negative pid", R"({"product":"p","interface":"i","pid":-1,"token":"t"})", false, 0},
      {"pid beyond u32", R"({"product":"p","interface":"i","pid":4294967296,"token":"t"})", false,
       0},
      {"fractional pid", R"({"product":"p","interface":"i","pid":7.5,"token":"t"})", false, 0},
      {"trailing text", R"({"product":"p","interface":"i","pid":7,"token":"t"} x)", false, 0},
      {"array too short", R"(["p","eth0",7])", false, 0},
      {"top-level number", "7", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto record = deserialize_lease_record(row.text);
    ASSERT_EQ(record.has_value(), row.readable);
    if (record) {
      EXPECT_EQ(record->pid, row.pid);
    }
  }
}

}  // namespace
}  // namespace mp
