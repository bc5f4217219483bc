/*
 * Checks verifier_reason, which reduces a BPF verifier log to a short reason. It keeps the last
 * non-blank lines before the trailing statistics, trims trailing spaces and joins the lines with "
 * / ". A log holding only statistics gives an empty reason.
 */
#include "ebpf/verifier_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mp {
namespace {

TEST(VerifierReason, KeepsTheLastLinesBeforeTheStatistics) {
  struct Row {
    const char* name;
    std::string log;
    std::string reason;
  };
  // The last row is built with length 30 so it really holds the NUL and the bytes after it; its
  // empty reason shows the log ends at the first NUL.
  const Row rows[] = {
      {"refusal followed by statistics",
       "func#0 @0\n0: R1=ctx() R10=fp0\n0: (61) r2 = *(u32 *)(r1 +76)\n"
       "invalid bpf_context access off=76 size=4\n"
       "processed 1 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 "
       "mark_read 0\n",
       "0: (61) r2 = *(u32 *)(r1 +76) / invalid bpf_context access off=76 size=4"},
      {"blank lines and trailing spaces skipped",
       "R0 !read_ok  \n\n\nverification time 12 usec\nstack depth 0\n", "R0 !read_ok"},
      {"one line without a newline", "unknown opcode 8d", "unknown opcode 8d"},
      {"only statistics", "processed 5 insns\nverification time 3 usec\n", ""},
      {"empty buffer", std::string("\0garbage after the terminator", 30), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verifier_reason(row.log), row.reason);
  }
}

}  // namespace
}  // namespace mp
