#include "utils/move_aside.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

// A file put aside keeps its bytes under a name with the reason and the time; an earlier file
// of that name is never replaced, and a link moves as a link.
TEST(MoveAside, KeepsTheBytesAndNeverReplacesAnEarlierFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "a.ring";
  test::write_file(file, "first");
  const auto first = move_aside(file, "unreadable", 42);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, dir.path() / "a.ring.unreadable-42");
  EXPECT_FALSE(fs::exists(file));

  test::write_file(file, "second");
  const auto second = move_aside(file, "unreadable", 42);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, dir.path() / "a.ring.unreadable-42-2");
  EXPECT_EQ(test::read_file(*first), "first");
  EXPECT_EQ(test::read_file(*second), "second");

  test::write_file(dir.path() / "target", "elsewhere");
  fs::create_symlink(dir.path() / "target", file);
  const auto link = move_aside(file, "superseded", 7);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_TRUE(fs::is_symlink(*link));
  EXPECT_EQ(test::read_file(dir.path() / "target"), "elsewhere");

  const auto missing = move_aside(dir.path() / "none", "unreadable", 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("move"), std::string::npos);
}

}  // namespace
}  // namespace mp
