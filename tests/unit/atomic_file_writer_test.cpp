/*
 * Tests AtomicFileWriter. Appended pieces stay invisible until commit replaces the target, and a
 * second commit is refused. A writer dropped before commit leaves both the target and the
 * directory as they were. Opening in a missing directory fails with an error that mentions "create
 * ".
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "utils/atomic_file.hpp"

namespace mp {
namespace {

std::size_t atomic_writer_entries(const std::filesystem::path& dir) {
  // Counts every directory entry, so a leftover temporary file makes the count 2.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFileWriter, PiecesReplaceTheTargetOnlyAtCommit) {
  test::TempDir dir;
  const auto target = dir.path() / "state.json";
  test::write_file(target, "old");
  auto writer = AtomicFileWriter::open(target);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  writer->append("{\"a\":");
  writer->append("");
  // An empty piece and a 300000-byte piece between small ones check that every append reaches the
  // file, in order.
  writer->append(std::string(300'000, '7'));
  EXPECT_EQ(test::read_file(target), "old") << "nothing shows before the commit";
  writer->append("}");
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_EQ(test::read_file(target), "{\"a\":" + std::string(300'000, '7') + "}");
  EXPECT_EQ(atomic_writer_entries(dir.path()), 1u) << "no temporary file left behind";
  // After a successful commit the writer refuses to commit again.
  EXPECT_FALSE(writer->commit().has_value()) << "a second commit is refused";
}

TEST(AtomicFileWriter, DroppedBeforeCommitLeavesTheTargetAsItWas) {
  test::TempDir dir;
  const auto target = dir.path() / "state.json";
  test::write_file(target, "old");
  {
    auto writer = AtomicFileWriter::open(target);
    ASSERT_TRUE(writer.has_value());
    writer->append("half of a new file");
  }
  EXPECT_EQ(test::read_file(target), "old");
  // Dropping the writer without a commit leaves no temporary file beside the target.
  EXPECT_EQ(atomic_writer_entries(dir.path()), 1u);

  auto nowhere = AtomicFileWriter::open(dir.path() / "missing" / "state.json");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_NE(nowhere.error().message().find("create "), std::string::npos)
      << nowhere.error().message();
}

}  // namespace
}  // namespace mp
