/*
 * Tests reading and writing hostname_bindings.txt in a given directory, one MAC and name per line.
 * load_hostname_bindings returns the pairs in file order, or an error for unreadable text.
 * set_hostname_binding checks a name, then rewrites the whole file sorted under a header.
 * bind_hostname also keeps the in-memory names map in step with the file. Table rows each run in
 * their own temporary directory, with SCOPED_TRACE naming the row, and the concurrency tests share
 * one HostnameBindings object whose file_mutex orders writers.
 */
#include "device/hostname_bindings.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/addresses.hpp"
#include "support/eventually.hpp"
#include "support/lock_waiters.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

using test::mac;

namespace fs = std::filesystem;

TEST(LoadHostnameBindings, ReadsTwoTokenLinesInFileOrder) {
  using Pairs = std::vector<std::pair<MacAddress, std::string>>;
  // A nullopt file means the file is never created, and that must load as an empty list, not an
  // error.
  struct Row {
    const char* name;
    std::optional<std::string> file;
    Pairs expected;
  };
  // Accepted MACs are colon form in either case or twelve bare hex digits. Dashes, wrong lengths,
  // non-hex digits, a missing name or a third token make a line silently skipped. The
  // control-character literal is split after \x7f because a hex escape would otherwise swallow the
  // following 'e'.
  const Row rows[] = {
      {"missing file", std::nullopt, {}},
      {"empty file", "", {}},
      {"header only", "# mac hostname\n", {}},
      {"upper-case colon form",
       "AA:BB:CC:DD:EE:FF printer\n",
       {{mac("aa:bb:cc:dd:ee:ff"), "printer"}}},
      {"twelve hex digits", "aabbccddEEFF printer", {{mac("aa:bb:cc:dd:ee:ff"), "printer"}}},
      {"ignored spellings and token counts",
       "aa-bb-cc-dd-ee-ff printer\n"
       "aa:bb:cc:dd:ee:ff my printer\n"
       "aabbccddeef printer\n"
       "aabbccddeeff0 printer\n"
       "aabbccddeegg printer\n"
       "aa:bb:cc:dd:ee printer\n"
       "aa:bb:cc:dd:ee:ff\n",
       {}},
      {"comments, blanks, padding and CRLF",
       "# mac hostname\r\n\r\n   \n  # 01:02:03:04:05:06 x\n\t01:02:03:04:05:06   nas  \r\n",
       {{mac("01:02:03:04:05:06"), "nas"}}},
      {"control characters dropped from names (escape, DEL, C1)",
       "aa:bb:cc:dd:ee:ff pri\x1bnt\x7f"
       "er\xc2\x9b\n",
       {{mac("aa:bb:cc:dd:ee:ff"), "printer"}}},
      {"a name of control characters only is no binding", "aa:bb:cc:dd:ee:ff \x1b\x07\n", {}},
      {"repeated MAC keeps both pairs in order",
       "AA:BB:CC:DD:EE:FF old\naa:bb:cc:dd:ee:ff new\n",
       {{mac("aa:bb:cc:dd:ee:ff"), "old"}, {mac("aa:bb:cc:dd:ee:ff"), "new"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    if (row.file) test::write_file(dir.path() / "hostname_bindings.txt", *row.file);
    auto pairs = load_hostname_bindings(dir.path());
    // Every row loads successfully, the missing file included.
    ASSERT_TRUE(pairs.has_value()) << pairs.error().message();
    EXPECT_EQ(*pairs, row.expected);
  }
}

// Invalid UTF-8 anywhere fails the whole load, and the message carries the file's path.
TEST(LoadHostnameBindings, UnreadableTextIsAnError) {
  test::TempDir dir;
  test::write_file(dir.path() / "hostname_bindings.txt", "aa:bb:cc:dd:ee:ff caf\xe9\n");
  auto pairs = load_hostname_bindings(dir.path());
  ASSERT_FALSE(pairs.has_value());
  EXPECT_EQ(pairs.error().message(), "read " + (dir.path() / "hostname_bindings.txt").string() +
                                         ": stream did not contain valid UTF-8");

  // A directory in the file's place: its status reads, its content does not.
  test::TempDir other;
  fs::create_directory(other.path() / "hostname_bindings.txt");
  auto dir_pairs = load_hostname_bindings(other.path());
  ASSERT_FALSE(dir_pairs.has_value());
  EXPECT_EQ(dir_pairs.error().message(), "read " +
                                             (other.path() / "hostname_bindings.txt").string() +
                                             ": Is a directory (os error 21)");
}

TEST(SetHostnameBinding, RewritesTheWholeFileSorted) {
  // One call; an empty name removes the binding.
  struct Op {
    const char* mac;
    const char* name;
    const char* refusal = nullptr;  // set: the change is refused with this text
  };
  struct Row {
    const char* name;
    std::optional<std::string> file;
    std::vector<Op> ops;
    std::string expected;
  };
  // Each rewrite starts with the header and drops comments, blanks and lines without exactly two
  // tokens. Other two-token lines are kept even if they are not MACs, and lines come out in byte
  // order, so 'AA-BB printer' precedes 'x y'. Lines are keyed by their first token, so of 'x one'
  // and 'x two' only the later survives. Every spelling of the target MAC is replaced by one
  // lower-case colon line.
  const Row rows[] = {
      {"two bindings in MAC order",
       std::nullopt,
       {{"bb:00:00:00:00:02", "tv"}, {"aa:00:00:00:00:01", "phone"}},
       "# mac hostname\naa:00:00:00:00:01 phone\nbb:00:00:00:00:02 tv\n"},
      {"new name replaces the old",
       std::nullopt,
       {{"aa:00:00:00:00:01", "phone"}, {"aa:00:00:00:00:01", "tablet"}},
       "# mac hostname\naa:00:00:00:00:01 tablet\n"},
      {"removing an absent binding keeps the other two-token lines",
       "x y\n# note\nzz:zz junk line\nAA-BB printer\n\n",
       {{"aa:00:00:00:00:01", ""}},
       "# mac hostname\nAA-BB printer\nx y\n"},
      {"removal finds an upper-case line",
       "AA:BB:CC:DD:EE:FF printer\n0a:0b:0c:0d:0e:0f nas\n",
       {{"aa:bb:cc:dd:ee:ff", ""}},
       "# mac hostname\n0a:0b:0c:0d:0e:0f nas\n"},
      {"removal finds a twelve-digit line",
       "aabbccddeeff printer\n",
       {{"aa:bb:cc:dd:ee:ff", ""}},
       "# mac hostname\n"},
      {"setting replaces every spelling of the MAC",
       "AA:BB:CC:DD:EE:FF old\naabbccddeeff older\n",
       {{"aa:bb:cc:dd:ee:ff", "new"}},
       "# mac hostname\naa:bb:cc:dd:ee:ff new\n"},
      {"later duplicate text wins before the rewrite",
       "x one\nx two\n",
       {{"01:01:01:01:01:01", ""}},
       "# mac hostname\nx two\n"},
      {"a blank in a name is refused, the file stays as it was",
       "# mac hostname\naa:00:00:00:00:01 tv\n",
       {{"aa:00:00:00:00:01", "my tv", "hostname must not contain blanks"},
        {"aa:00:00:00:00:02", "my laptop", "hostname must not contain blanks"}},
       "# mac hostname\naa:00:00:00:00:01 tv\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const auto path = dir.path() / "hostname_bindings.txt";
    if (row.file) test::write_file(path, *row.file);
    HostnameBindings bindings;
    // Ops run in sequence on one bindings object, so each later op sees the file the earlier one
    // wrote.
    for (const auto& op : row.ops) {
      auto result = set_hostname_binding(bindings, dir.path(), mac(op.mac), op.name);
      if (op.refusal == nullptr) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), op.refusal);
      }
    }
    // In the refused row, the file must be byte for byte what was written before the ops.
    EXPECT_EQ(test::read_file(path), row.expected);
  }
}

TEST(SetHostnameBinding, ReadBackGivesWhatWasSet) {
  test::TempDir dir;
  HostnameBindings bindings;
  // A blank that is not ASCII does not split the line's tokens.
  const std::string wide_blank_name = "living\xe3\x80\x80room";
  ASSERT_TRUE(set_hostname_binding(bindings, dir.path(), mac("aa:00:00:00:00:01"), "phone"));
  ASSERT_TRUE(
      set_hostname_binding(bindings, dir.path(), mac("aa:00:00:00:00:03"), wide_blank_name));
  // A name with a blank could not be read back (its line has three tokens): it is refused.
  const auto refused =
      set_hostname_binding(bindings, dir.path(), mac("aa:00:00:00:00:02"), "my tv");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "hostname must not contain blanks");
  auto pairs = load_hostname_bindings(dir.path());
  ASSERT_TRUE(pairs.has_value());
  // The refused MAC is absent, and the names come back exactly as set, the non-ASCII blank
  // included.
  EXPECT_EQ(*pairs,
            (std::vector<std::pair<MacAddress, std::string>>{
                {mac("aa:00:00:00:00:01"), "phone"}, {mac("aa:00:00:00:00:03"), wide_blank_name}}));
}

TEST(SetHostnameBinding, RefusesControlCharactersAndWritesNothing) {
  // Each name holds one control character: a newline that would inject a second line, tab, CR,
  // DEL, a C1 control, NUL and BEL.
  const std::vector<std::string> names = {
      "evil\naa:bb:cc:dd:ee:ff injected", "tab\there", "cr\r", "del\x7f", "next-line\xc2\x85",
      std::string("nul\0x", 5),           "bell\a"};
  for (const auto& owned : names) {
    SCOPED_TRACE(owned);
    test::TempDir dir;
    const auto path = dir.path() / "hostname_bindings.txt";
    test::write_file(path, "# mac hostname\n01:02:03:04:05:06 nas\n");
    HostnameBindings bindings;
    auto result = set_hostname_binding(bindings, dir.path(), mac("aa:00:00:00:00:01"), owned);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "hostname must not contain control characters");
    // The refusal comes before anything is written.
    EXPECT_EQ(test::read_file(path), "# mac hostname\n01:02:03:04:05:06 nas\n");
  }
  // Valid multi-byte UTF-8 on its own is not counted as a control character.
  EXPECT_FALSE(has_control_character("caf\xc3\xa9-\xe4\xb8\xad"));
}

// Such a name would make the file unreadable: every later load and set would fail on it.
TEST(SetHostnameBinding, RefusesInvalidUtf8AndTheFileStillLoads) {
  struct Row {
    const char* name;
    std::string hostname;
  };
  const Row rows[] = {
      {"Latin-1 byte", "caf\xe9"},        {"truncated sequence", "x\xe4\xb8"},
      {"overlong slash", "a\xc0\xaf"},    {"surrogate half", "\xed\xa0\x80"},
      {"lone continuation byte", "\x80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const auto path = dir.path() / "hostname_bindings.txt";
    test::write_file(path, "# mac hostname\n01:02:03:04:05:06 nas\n");
    HostnameBindings bindings;
    auto result =
        set_hostname_binding(bindings, dir.path(), mac("aa:00:00:00:00:01"), row.hostname);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "hostname must be valid UTF-8");
    EXPECT_EQ(test::read_file(path), "# mac hostname\n01:02:03:04:05:06 nas\n");
    // The refused name never reaches disk, so the file stays loadable.
    EXPECT_TRUE(load_hostname_bindings(dir.path()).has_value());
  }
}

TEST(SetHostnameBinding, OtherLinesLoseTheirControlCharacters) {
  test::TempDir dir;
  const auto path = dir.path() / "hostname_bindings.txt";
  // One kept line has an escape sequence in its name, and another has a name made only of BEL.
  test::write_file(path, "01:02:03:04:05:06 n\x1b[31mas\n01:02:03:04:05:07 \x07\n");
  HostnameBindings bindings;
  ASSERT_TRUE(set_hostname_binding(bindings, dir.path(), mac("aa:00:00:00:00:01"), "tv"));
  // On rewrite the escape byte is stripped from the kept name, and the BEL-only line is dropped
  // because its name ends up empty.
  EXPECT_EQ(test::read_file(path),
            "# mac hostname\n01:02:03:04:05:06 n[31mas\naa:00:00:00:00:01 tv\n");
}

TEST(SetHostnameBinding, CreatesMissingDirectoriesAndFailsWhenItCannot) {
  test::TempDir dir;
  const auto nested = dir.path() / "a" / "b";
  HostnameBindings bindings;
  // The missing parent directories a/b are created before the file is written.
  ASSERT_TRUE(set_hostname_binding(bindings, nested, mac("aa:00:00:00:00:01"), "phone"));
  EXPECT_EQ(test::read_file(nested / "hostname_bindings.txt"),
            "# mac hostname\naa:00:00:00:00:01 phone\n");

  test::write_file(dir.path() / "plain", "x");
  // A regular file where a directory is needed makes directory creation fail; the error names the
  // MAC and the directory it could not create.
  auto blocked = set_hostname_binding(bindings, dir.path() / "plain" / "sub",
                                      mac("aa:00:00:00:00:01"), "phone");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(),
            "Failed to save hostname binding for aa:00:00:00:00:01: create directory " +
                (dir.path() / "plain" / "sub").string() + ": Not a directory (os error 20)");
}

TEST(SetHostnameBinding, ConcurrentWritersLoseNothing) {
  test::TempDir dir;
  HostnameBindings bindings;
  std::vector<std::thread> writers;
  // Sixteen threads set distinct MACs through one shared bindings object. Finding 16 pairs on disk
  // shows that no writer's read-modify-write of the file overwrote another's line.
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([&, i] {
      MacAddress m{0xaa, 0, 0, 0, 0, static_cast<std::uint8_t>(i)};
      EXPECT_TRUE(set_hostname_binding(bindings, dir.path(), m, "host" + std::to_string(i)));
    });
  }
  for (auto& w : writers) w.join();
  auto pairs = load_hostname_bindings(dir.path());
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(pairs->size(), 16u);
}

// Two changes of one MAC at once. The test holds the file lock as a writer in the middle of its
// write would. Each change must wait there before it touches memory (a change made in memory
// first and written later can be overtaken by the next one, leaving the older name on disk);
// once both are through, the file holds the name memory holds, whichever went first.
TEST(BindHostname, ARefusedNameChangesNeitherMemoryNorFile) {
  test::TempDir dir;
  const auto path = dir.path() / "hostname_bindings.txt";
  HostnameBindings bindings;
  ASSERT_TRUE(bind_hostname(bindings, dir.path(), mac("aa:00:00:00:00:01"), "laptop"));
  const std::string before = test::read_file(path);
  // A blank in the name is refused, and both the map and the file keep 'laptop'.
  ASSERT_FALSE(bind_hostname(bindings, dir.path(), mac("aa:00:00:00:00:01"), "my laptop"));
  EXPECT_EQ(bindings.names,
            (std::map<MacAddress, std::string>{{mac("aa:00:00:00:00:01"), "laptop"}}));
  EXPECT_EQ(test::read_file(path), before);
}

TEST(BindHostname, ConcurrentChangesOfOneMacLeaveFileAndMemoryAgreeing) {
  struct Row {
    const char* name;
    std::string first;
    std::string second;
  };
  // An empty name clears the binding, so the rows cover set over set and both directions of set
  // versus clear.
  const Row rows[] = {
      {"set, then set another", "phone", "tablet"},
      {"set, then clear", "phone", ""},
      {"clear, then set", "", "tablet"},
  };
  const MacAddress m = mac("aa:00:00:00:00:01");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    HostnameBindings bindings;
    ASSERT_TRUE(bind_hostname(bindings, dir.path(), m, "old"));
    // Reads the map under its mutex; a cleared binding reads as an empty string, the same as a
    // name missing from the file below.
    const auto in_memory = [&]() -> std::string {
      std::lock_guard lock(bindings.mutex);
      const auto it = bindings.names.find(m);
      return it == bindings.names.end() ? "" : it->second;
    };

    // Holding file_mutex blocks every writer at the point where a real writer would be in the
    // middle of its write.
    std::unique_lock file(bindings.file_mutex);
    std::vector<std::thread> writers;
    for (const std::string& name : {row.first, row.second}) {
      writers.emplace_back(
          [&, name] { EXPECT_TRUE(bind_hostname(bindings, dir.path(), m, name).has_value()); });
      // Each writer must be seen blocked on file_mutex before the next one starts, so both end up
      // waiting at once.
      const int waiting = static_cast<int>(writers.size());
      EXPECT_TRUE(test::eventually(
          [&] { return testing::threads_waiting_on(bindings.file_mutex) == waiting; }));
      EXPECT_EQ(in_memory(), "old") << "a change waiting for the file has not touched memory";
    }
    file.unlock();
    for (auto& writer : writers) writer.join();

    std::string on_disk;
    auto pairs = load_hostname_bindings(dir.path());
    ASSERT_TRUE(pairs.has_value());
    for (const auto& [bound, name] : *pairs) {
      // The last pair for the MAC wins; if there is none, on_disk stays empty, as a cleared
      // binding would read.
      if (bound == m) on_disk = name;
    }
    EXPECT_EQ(on_disk, in_memory());
    // Either order of the two writers is allowed; only agreement between file and memory is
    // required.
    EXPECT_TRUE(in_memory() == row.first || in_memory() == row.second) << in_memory();
  }
}

}  // namespace
}  // namespace mp
