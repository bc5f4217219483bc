/*
 * Checks the data plane's eBPF object as the kernel sees it after loading, which is why most tests
 * require root. It checks the exact shape of every map and classifier, and the exact error texts
 * of lookups that name something missing or ask for the wrong shape. It runs a typed map view
 * through lookup, insert, walk, remove and clear, and checks how load failures report the program
 * and its verifier reason. It also reads the verifier's stack and instruction figures from its
 * statistics log.
 */
#include <linux/bpf.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <regex>
#include <span>
#include <string>

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include "dataplane/dataplane_harness.hpp"
#include "ebpf/ebpf_object.hpp"
#include "ebpf/embedded_dataplane.hpp"
#include "support/build_paths.hpp"

namespace mp::test {
namespace {

// One map's shape as map_info reports it; each field is compared on its own so a failure names the
// field that differs.
struct MapShape {
  std::string name;
  bpf_map_type type;
  std::uint32_t key_size;
  std::uint32_t value_size;
  std::uint32_t max_entries;
};

TEST(ObjectShape, HasTheNineMapsAndNothingElse) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(object, EbpfObject::open_and_load());

  // For the ring buffer the key and value sizes are 0, and max_entries is the buffer's size in
  // bytes.
  const std::vector<MapShape> expected = {
      {"WEMB_MOD_FLAGS", BPF_MAP_TYPE_ARRAY, 4, 1, 2},
      {"WEMB_IPV4_NET", BPF_MAP_TYPE_ARRAY, 4, 16, 16},
      {"WEMB_IPV6_NET", BPF_MAP_TYPE_ARRAY, 4, 32, 16},
      {"WEMB_TRAFFIC", BPF_MAP_TYPE_HASH, 6, 32, 1024},
      {"WEMB_RATE_LIMIT", BPF_MAP_TYPE_HASH, 6, 16, 1024},
      {"WEMB_BUCKETS", BPF_MAP_TYPE_HASH, 6, 32, 1024},
      {"WEMB_QUOTA_LIM", BPF_MAP_TYPE_HASH, 6, 48, 1024},
      {"WEMB_QUOTA_BLK", BPF_MAP_TYPE_HASH, 6, 1, 1024},
      {"WEMB_DNS_DATA", BPF_MAP_TYPE_RINGBUF, 0, 0, 262144},
  };
  const auto maps = object.maps();
  // EXPECT rather than ASSERT, so a wrong count still lets every expected map be checked below.
  EXPECT_EQ(maps.size(), expected.size()) << "internal maps (.rodata, .bss) must not appear";
  for (const auto& want : expected) {
    SCOPED_TRACE(want.name);
    MP_ASSERT_OK_AND_ASSIGN(info, object.map_info(want.name));
    EXPECT_EQ(info.type, want.type);
    EXPECT_EQ(info.key_size, want.key_size);
    EXPECT_EQ(info.value_size, want.value_size);
    EXPECT_EQ(info.max_entries, want.max_entries);
    // No map is created with flags, so any nonzero value would come from the object's definitions.
    EXPECT_EQ(info.flags, 0u);
    EXPECT_GE(info.fd, 0);
  }
}

TEST(ObjectShape, HasTwoLoadedClassifiers) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(object, EbpfObject::open_and_load());
  const auto programs = object.programs();
  ASSERT_EQ(programs.size(), 2u);
  for (const std::string name : {"wemb_ingress", "wemb_egress"}) {
    SCOPED_TRACE(name);
    MP_ASSERT_OK_AND_ASSIGN(program, object.program(name));
    EXPECT_EQ(program.type, BPF_PROG_TYPE_SCHED_CLS);
    EXPECT_GE(program.fd, 0) << "loaded into the kernel";
  }
}

TEST(ObjectShape, LookupsRefuseWrongNamesAndShapes) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(object, EbpfObject::open_and_load());

  struct Row {
    std::string name;
    Result<void> outcome;
    std::string message;
  };
  // Turns a Result of any value type into Result<void> and keeps the error, so lookups that return
  // different types fit in one table of rows.
  auto drop_value = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // Every lookup runs while the vector is built, before any row is checked. Each message gives the
  // sizes the map holds, then the sizes the requested C++ types need: MacAddress is 6 bytes and
  // std::uint64_t is 8. The map type is printed as a raw number.
  const std::vector<Row> rows = {
      {"unknown program", drop_value(object.program_fd("wemb_forward")),
       "program wemb_forward not found in eBPF object wemb_dataplane"},
      {"unknown map", drop_value(object.map_info("WEMB_NOPE")),
       "map WEMB_NOPE not found in eBPF object wemb_dataplane"},
      {"value size differs", drop_value(object.map<MacAddress, std::uint64_t>("WEMB_TRAFFIC")),
       "map WEMB_TRAFFIC holds 6-byte keys and 32-byte values, expected 6 and 8"},
      {"key size differs", drop_value(object.map<std::uint64_t, TrafficCounters>("WEMB_TRAFFIC")),
       "map WEMB_TRAFFIC holds 6-byte keys and 32-byte values, expected 8 and 32"},
      {"ring buffer as keyed map",
       drop_value(object.map<std::uint32_t, std::uint32_t>("WEMB_DNS_DATA")),
       "map WEMB_DNS_DATA is of type 27, not a hash or array map"},
      {"hash map as ring buffer", drop_value(object.ring_buffer_fd("WEMB_TRAFFIC")),
       "map WEMB_TRAFFIC is of type 1, not a ring buffer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.outcome.has_value());
    EXPECT_EQ(row.outcome.error().message(), row.message);
  }
}

TEST(ObjectShape, MapViewReadsWritesWalksAndClears) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(object, EbpfObject::open_and_load());
  // The parentheses keep the comma in the template arguments from splitting the macro's arguments.
  MP_ASSERT_OK_AND_ASSIGN(limits, (object.map<MacAddress, RateLimitEntry>("WEMB_RATE_LIMIT")));
  const MacAddress a{2, 0, 0, 0, 0, 1};
  const MacAddress b{2, 0, 0, 0, 0, 2};

  MP_ASSERT_OK_AND_ASSIGN(absent, limits.lookup(a));
  EXPECT_FALSE(absent.has_value());
  MP_ASSERT_OK(limits.update(a, RateLimitEntry{100, 200}));
  MP_ASSERT_OK(limits.update(b, RateLimitEntry{300, 400}));
  // An insert-only write fails on a key that is present and leaves the stored value alone, so a
  // still reads 100/200 below.
  auto again = limits.update(a, RateLimitEntry{1, 1}, MapUpdate::kNoExist);
  ASSERT_FALSE(again.has_value()) << "insert-only write of an existing key";

  MP_ASSERT_OK_AND_ASSIGN(found, limits.lookup(a));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->rx_limit, 100u);
  EXPECT_EQ(found->tx_limit, 200u);

  // A hash map's walk has no set order, so the entries are sorted by key before they are compared
  // by index.
  MP_ASSERT_OK_AND_ASSIGN(entries, limits.entries());
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, a);
  EXPECT_EQ(entries[1].first, b);
  EXPECT_EQ(entries[1].second.tx_limit, 400u);

  MP_ASSERT_OK_AND_ASSIGN(removed, limits.remove(a));
  EXPECT_TRUE(removed);
  // Removing an absent key is not an error; it returns false.
  MP_ASSERT_OK_AND_ASSIGN(removed_again, limits.remove(a));
  EXPECT_FALSE(removed_again);
  MP_ASSERT_OK_AND_ASSIGN(cleared, limits.clear());
  // Only b remains after a is removed, so clear reports one deleted entry.
  EXPECT_EQ(cleared, 1u);
  MP_ASSERT_OK_AND_ASSIGN(left, limits.keys());
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace mp::test

namespace mp::test {
namespace {

TEST(ObjectShape, ARefusedProgramIsNamedAndCarriesTheVerifierReason) {
  MP_REQUIRE_ROOT();
  // The refused object is read from disk as raw bytes and handed to the loader like the embedded
  // image.
  std::ifstream file(test::refused_object_path(), std::ios::binary);
  ASSERT_TRUE(file) << test::refused_object_path();
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto loaded = EbpfObject::try_open_and_load(
      std::as_bytes(std::span(bytes.data(), bytes.size())), "refused");
  ASSERT_FALSE(loaded.has_value());
  // The error names the program the verifier refused, apart from the error itself.
  EXPECT_EQ(loaded.error().program, "refused");
  const auto text = format_error_inline(loaded.error().error);
  // The kernel refuses the program with EACCES, and the formatted error appends the verifier's log
  // after ": verifier: ".
  EXPECT_TRUE(text.starts_with("load eBPF object refused: Permission denied (os error 13)"))
      << text;
  EXPECT_NE(text.find(": verifier: "), std::string::npos) << text;
  EXPECT_NE(text.find("invalid access to packet"), std::string::npos) << text;
}

TEST(ObjectShape, AnImageThatIsNoObjectNamesNoProgram) {
  // No root check here: the bytes fail at the open step, before anything reaches the kernel, so
  // the error names no program.
  const std::string bytes = "not an ELF object";
  const auto loaded =
      EbpfObject::try_open_and_load(std::as_bytes(std::span(bytes.data(), bytes.size())), "junk");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().program.empty());
  EXPECT_TRUE(loaded.error().error.message().starts_with("open eBPF object junk"))
      << loaded.error().error.message();
}

// The verifier's own figures for each classifier, from its statistics log: the stack of every
// frame of the program and its subprograms (each must fit the 512-byte limit along any call
// chain), and the instructions it processed. The stack is held well under the limit even if
// every frame were on one chain, so later changes have room; the figures go to the test's
// XML report (--gtest_output=xml) for the record.
TEST(ObjectShape, ClassifierStacksStayWellUnderTheLimit) {
  MP_REQUIRE_ROOT();
  // 64 KiB per program's log, enough for a statistics-only log.
  constexpr std::size_t kLogBytes = 1 << 16;
  const auto image = embedded_dataplane_image();
  // libbpf is used directly rather than EbpfObject, so each program can get its own log buffer and
  // level before the load.
  LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = "verifier_figures");
  bpf_object* object = bpf_object__open_mem(image.data(), image.size(), &options);
  ASSERT_NE(object, nullptr);
  std::vector<std::pair<std::string, std::string>> logs;
  // Reserving room stops the vector from reallocating for up to four programs, so the buffers
  // handed to libbpf stay in place until the load.
  logs.reserve(4);
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, object) {
    // The buffer is zero-filled, so the verifier's text ends at the first NUL later on.
    logs.emplace_back(bpf_program__name(program), std::string(kLogBytes, '\0'));
    bpf_program__set_log_level(program, 4);  // statistics only
    bpf_program__set_log_buf(program, logs.back().second.data(), kLogBytes);
  }
  const int loaded = bpf_object__load(object);
  // The object is closed before the checks, so a failed ASSERT cannot leak it; the logs live in
  // the vector and outlive it.
  bpf_object__close(object);
  ASSERT_EQ(loaded, 0);
  ASSERT_EQ(logs.size(), 2u);

  // The depth is one figure per frame, joined by '+', such as "24+16"; the character class also
  // takes the '+'.
  const std::regex stack_line("stack depth ([0-9+]+)");
  const std::regex processed_line("processed ([0-9]+) insns");
  for (const auto& [name, log] : logs) {
    SCOPED_TRACE(name);
    std::smatch stack, processed;
    // Building from c_str() cuts the text at the first NUL, dropping the unused tail of the 64 KiB
    // buffer.
    const std::string text(log.c_str());
    ASSERT_TRUE(std::regex_search(text, stack, stack_line)) << text;
    ASSERT_TRUE(std::regex_search(text, processed, processed_line)) << text;
    std::vector<int> frames;
    const std::string figures = stack[1];
    // Splits at each '+'. For "24+16": at=0 finds '+' at 2 and takes 24; at=3 finds npos and takes
    // the rest, 16; at then moves to the end.
    for (std::size_t at = 0; at < figures.size();) {
      const auto plus = figures.find('+', at);
      frames.push_back(std::stoi(figures.substr(at, plus - at)));
      at = plus == std::string::npos ? figures.size() : plus + 1;
    }
    // The sum is the stack as if every frame were on one chain; the limit of 384 leaves 128 of the
    // 512 bytes spare.
    const int all_frames = std::accumulate(frames.begin(), frames.end(), 0);
    ::testing::Test::RecordProperty(name + "_stack_frames", figures);
    ::testing::Test::RecordProperty(name + "_insns_processed", processed[1].str());
    EXPECT_LE(all_frames, 384) << "stack frames " << figures;
  }
}

}  // namespace
}  // namespace mp::test
