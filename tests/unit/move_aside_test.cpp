/*
 * Tests move_unreadable_file_aside and move_file_aside. Both rename whatever stands at a path to
 * "<name>.<reason>-<ms>" in the same directory, add "-1", "-2" and so on when that name is taken,
 * and return the new path. The table plants a regular file, a FIFO, a directory and a symbolic
 * link. It then checks that the original name is gone, the moved entry keeps its kind and content,
 * earlier aside copies are untouched, and a link's target is left as it was. A missing source is
 * an error that names both paths and the OS error.
 */
#include "utils/move_aside.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

// A fixed time, so aside names are predictable; it appears in them as 1700000000123.
constexpr std::uint64_t kAsideMs = 1'700'000'000'123;

TEST(MoveUnreadableFileAside, MovesWhateverStandsThereAndKeepsEveryEarlierCopy) {
  struct Row {
    const char* name;
    // plant gets the path to fill and a second directory outside it, which serves as a link
    // target.
    std::function<void(const fs::path& path, const fs::path& outside)> plant;
    std::vector<std::string> taken;  // aside names already there
    std::string aside;               // the name it gets
    // Checks the moved entry kept its kind and content. symlink_status is used where a link must
    // not be followed.
    std::function<bool(const fs::path& aside)> moved_as_it_was;
  };
  const Row rows[] = {
      {"regular file",
       [](const fs::path& path, const fs::path&) { test::write_file(path, "a\xff"); },
       {},
       "settings.txt.unreadable-1700000000123",
       [](const fs::path& aside) { return test::read_file(aside) == "a\xff"; }},
      {"FIFO",
       [](const fs::path& path, const fs::path&) { ::mkfifo(path.c_str(), 0600); },
       {},
       "settings.txt.unreadable-1700000000123",
       [](const fs::path& aside) { return fs::is_fifo(fs::symlink_status(aside)); }},
      {"directory",
       [](const fs::path& path, const fs::path&) { fs::create_directories(path / "inner"); },
       {},
       "settings.txt.unreadable-1700000000123",
       [](const fs::path& aside) { return fs::is_directory(aside / "inner"); }},
      {"symbolic link: the link moves, not what it points to",
       [](const fs::path& path, const fs::path& outside) {
         // The target lies in another directory, so its content can be checked after the move.
         test::write_file(outside / "private", "db_password hunter2\n");
         fs::create_symlink(outside / "private", path);
       },
       {},
       "settings.txt.unreadable-1700000000123",
       [](const fs::path& aside) { return fs::is_symlink(fs::symlink_status(aside)); }},
      {"an earlier copy of the same millisecond stays",
       [](const fs::path& path, const fs::path&) { test::write_file(path, "second"); },
       {"settings.txt.unreadable-1700000000123", "settings.txt.unreadable-1700000000123-1"},
       "settings.txt.unreadable-1700000000123-2",
       [](const fs::path& aside) { return test::read_file(aside) == "second"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    test::TempDir outside;
    const auto path = dir.path() / "settings.txt";
    row.plant(path, outside.path());
    // Earlier copies are written after plant and before the move. The mover finds the plain name
    // and "-1" taken and must choose "-2" without overwriting either.
    for (const auto& taken : row.taken) test::write_file(dir.path() / taken, "earlier " + taken);

    auto moved = move_unreadable_file_aside(path, kAsideMs);
    ASSERT_TRUE(moved.has_value()) << format_error_inline(moved.error());
    EXPECT_EQ(*moved, dir.path() / row.aside);
    // symlink_status, so a link still left at the old name would count as existing even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(row.moved_as_it_was(*moved));
    for (const auto& taken : row.taken) {
      EXPECT_EQ(test::read_file(dir.path() / taken), "earlier " + taken);
    }
    // Only the link row creates this file. It must read as planted, which shows the move did not
    // write through the link.
    if (fs::exists(outside.path() / "private")) {
      EXPECT_EQ(test::read_file(outside.path() / "private"), "db_password hunter2\n");
    }
  }
}

TEST(MoveUnreadableFileAside, AnotherReasonNamesTheCopy) {
  test::TempDir dir;
  const auto path = dir.path() / "a.ring";
  test::write_file(path, "older");
  // "superseded" takes the place of "unreadable" in the name; the rest of the naming is the same.
  auto moved = move_file_aside(path, "superseded", kAsideMs);
  ASSERT_TRUE(moved.has_value()) << format_error_inline(moved.error());
  EXPECT_EQ(*moved, dir.path() / "a.ring.superseded-1700000000123");
  EXPECT_EQ(test::read_file(*moved), "older");
  EXPECT_FALSE(fs::exists(path));
}

TEST(MoveUnreadableFileAside, AMissingFileIsAnErrorNamingBothPaths) {
  test::TempDir dir;
  const auto path = dir.path() / "settings.txt";
  auto moved = move_unreadable_file_aside(path, kAsideMs);
  ASSERT_FALSE(moved.has_value());
  // The message names the source and the intended aside path, then ends with the OS text and its
  // error number in parentheses.
  EXPECT_EQ(format_error_inline(moved.error()),
            fmt::format("Failed to move {} aside to {}.unreadable-{}: No such file or directory "
                        "(os error 2)",
                        path.string(), path.string(), kAsideMs));
}

}  // namespace
}  // namespace mp
