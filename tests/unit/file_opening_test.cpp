/*
 * Tests how data files are opened, read and written. read_regular_file and read_file_bytes must
 * read only regular files within a byte limit, and fail with a typed fault (a kind, plus an errno
 * where one applies) for anything else, without ever waiting on a special file. The atomic writers
 * must never write through a link planted at their temporary name. create_temporary_file must turn
 * a leftover at its path into a fresh empty file with the requested mode. Each reading case is a
 * row built from the shared special-file kinds, and every kind is run once with links refused and
 * once with links followed.
 */
#include "utils/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "utils/atomic_file.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using Kind = FileFault::Kind;

// The byte limit for every read here; the error text checked below shows it as 4096. Special files
// are planted one byte over it, so an oversized one crosses it by exactly one byte.
constexpr std::uint64_t kOpeningTestLimit = 4096;

// Data files are read without following a link in their last component; the system's own
// files follow theirs.
TEST(OpenRegularFile, ReadsRegularFilesUpToTheirLimitAndRefusesEverythingElse) {
  test::TempDir dir;
  // One reading case: what to plant at the path, the link mode to read with, and the expected
  // outcome, which is either a fault kind (with errnum when non-zero) or a whole read of size
  // bytes.
  struct Row {
    std::string name;
    Links links;
    std::function<void(const fs::path&)> plant;
    std::optional<Kind> fault;  // none: read whole
    // Checked only when non-zero, because only some rows pin the system error number.
    int errnum = 0;
    std::size_t size = kOpeningTestLimit;  // of a whole read
  };
  std::vector<Row> rows;
  // Every special kind is tried under both link modes, so the same planted file can be expected to
  // fail differently in each.
  for (const Links links : {Links::refuse, Links::follow}) {
    const std::string mode = links == Links::refuse ? "links refused: " : "links followed: ";
    for (const auto& special : test::kSpecialFiles) {
      const auto kind = special.kind;
      const bool link =
          kind == test::SpecialFile::dev_zero_link || kind == test::SpecialFile::private_file_link;
      // A special file defaults to not_regular. An oversized regular file is too_large instead,
      // and a directory is a system fault whose errno, EISDIR, is set in the row below.
      std::optional<Kind> expected = kind == test::SpecialFile::oversized   ? Kind::too_large
                                     : kind == test::SpecialFile::directory ? Kind::system
                                                                            : Kind::not_regular;
      // With links refused, both link kinds fail as symbolic_link, whatever they point at.
      if (link && links == Links::refuse) expected = Kind::symbolic_link;
      // When links are followed, the link to the private file reads that file whole, so this row
      // expects success with the private text's size. The other link keeps the default
      // not_regular.
      if (kind == test::SpecialFile::private_file_link && links == Links::follow) {
        expected = std::nullopt;
      }
      // The size passed here is the private text's length; it is checked only by the row that
      // reads successfully.
      rows.push_back({mode + special.name, links,
                      [kind](const fs::path& path) {
                        test::plant_special_file(path, kind, kOpeningTestLimit + 1);
                      },
                      expected, kind == test::SpecialFile::directory ? EISDIR : 0,
                      test::kPrivateFileText.size()});
    }
    // A file of exactly the limit is still read whole, matching the default size of
    // kOpeningTestLimit; one byte more is too_large.
    rows.push_back({mode + "exactly the limit", links,
                    [](const fs::path& path) {
                      test::plant_special_file(path, test::SpecialFile::oversized,
                                               kOpeningTestLimit);
                    },
                    std::nullopt});
    // A missing file is a system fault with ENOENT under either link mode.
    rows.push_back({mode + "missing", links, [](const fs::path&) {}, Kind::system, ENOENT});
  }
  // The ELOOP of a loop above the file is no link in the file's place.
  rows.push_back({"links refused: a link loop above the file", Links::refuse,
                  [](const fs::path& path) {
                    // The parent, dir/loop, becomes a link named loop that points at itself, so
                    // resolving dir/loop/data fails with ELOOP before the last component is
                    // reached. That failure must stay a system fault and must not be reported as
                    // symbolic_link.
                    fs::create_directory_symlink("loop", path.parent_path());
                  },
                  Kind::system, ELOOP});

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the loop row puts its file below dir/loop; every other row uses dir/data.
    const bool below_loop = row.name.ends_with("loop above the file");
    const auto path = below_loop ? dir.path() / "loop" / "data" : dir.path() / "data";
    // Clear whatever the previous row planted there, a directory or the loop link included,
    // because all rows share one temporary directory.
    fs::remove_all(dir.path() / "data");
    fs::remove(dir.path() / "loop");
    row.plant(path);
    FileResult<std::string> read;
    // returns_unaided fails the row if the read blocks, as opening a FIFO for reading without a
    // writer would, and the assertion keeps later checks from using an unset result.
    ASSERT_TRUE(test::returns_unaided(
        [&] { read = read_regular_file(path, kOpeningTestLimit, row.links); }, path))
        << "the read waited on the file";
    // A row without a fault expects a whole read of exactly row.size bytes.
    if (!row.fault) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(read->size(), row.size);
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, *row.fault) << read.error().text();
    if (row.errnum != 0) {
      EXPECT_EQ(read.error().errnum, row.errnum);
    }
  }
}

// Each inline text is "read <path>: " followed by the fault's reason; the too-large reason carries
// the limit.
TEST(OpenRegularFile, ErrorTextsNameTheFault) {
  test::TempDir dir;
  const auto path = dir.path() / "data";
  test::plant_special_file(path, test::SpecialFile::fifo, 0);
  auto fifo = read_file_bytes(path, kOpeningTestLimit);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(format_error_inline(fifo.error()),
            fmt::format("read {}: not a regular file", path.string()));
  test::plant_special_file(path, test::SpecialFile::oversized, kOpeningTestLimit + 1);
  auto large = read_file_bytes(path, kOpeningTestLimit);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(format_error_inline(large.error()),
            fmt::format("read {}: larger than 4096 bytes", path.string()));
  // read_file_bytes refuses a link in the last component, even one pointing at a readable file.
  test::plant_special_file(path, test::SpecialFile::private_file_link, 0);
  auto linked = read_file_bytes(path, kOpeningTestLimit);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(format_error_inline(linked.error()),
            fmt::format("read {}: a symbolic link, not followed", path.string()));
}

// A link planted at a writer's temporary name, pointing at a file the daemon must not touch.
struct LinkAtTemporaryName {
  // The victim gets an owner-only mode and a known text before the link is made, so any writer
  // that followed the link would change the text that the test checks afterwards.
  explicit LinkAtTemporaryName(const fs::path& temporary, const fs::path& victim_dir)
      : victim(victim_dir / "victim") {
    test::write_file(victim, "not yours\n");
    ::chmod(victim.c_str(), 0600);
    fs::create_symlink(victim, temporary);
  }
  fs::path victim;
};

// The links in two of the rows are planted at this name: the target's file name, ".tmp", the
// process id and the thread id. Those rows pass no temporary path and rely on the writer choosing
// this name.
std::string writer_private_temporary_name(const fs::path& target) {
  return fmt::format("{}.tmp.{}.{}", target.filename().string(), ::getpid(), ::gettid());
}

TEST(TemporaryFiles, AWriterNeverFollowsALinkPlantedAtItsTemporaryName) {
  // Each row pairs one way of writing the target with the temporary name that way uses.
  struct Row {
    const char* name;
    std::function<std::string(const fs::path& target)> temporary_name;
    std::function<Result<void>(const fs::path& target)> write;
  };
  const Row rows[] = {
      {"replacement through a fixed temporary name",
       [](const fs::path& target) { return target.filename().string() + ".tmp"; },
       [](const fs::path& target) {
         // The fixed-name form is handed its temporary path explicitly: the target plus ".tmp".
         auto temporary = target;
         temporary += ".tmp";
         return replace_file_atomically(target, "new\n", temporary);
       }},
      {"replacement through a private temporary name", writer_private_temporary_name,
       [](const fs::path& target) { return replace_file_atomically(target, "new\n"); }},
      {"writer in pieces", writer_private_temporary_name,
       [](const fs::path& target) -> Result<void> {
         // Writing in pieces goes through open, append and commit; an open error is returned
         // unchanged.
         auto writer = AtomicFileWriter::open(target);
         if (!writer) return std::unexpected(writer.error());
         writer->append("new\n");
         return writer->commit();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir data;
    test::TempDir outside;
    const auto target = data.path() / "file.txt";
    const auto temporary = data.path() / row.temporary_name(target);
    LinkAtTemporaryName link(temporary, outside.path());

    // The write must succeed and leave the victim's text untouched, with the new text at the
    // target. Nothing may remain at the temporary name, not even a dangling link, which
    // symlink_status would still see.
    ASSERT_TRUE(row.write(target));
    EXPECT_EQ(test::read_file(link.victim), "not yours\n");
    EXPECT_EQ(test::read_file(target), "new\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  }
}

TEST(TemporaryFiles, CreatesTheFileAfreshWithTheGivenMode) {
  test::TempDir dir;
  const auto path = dir.path() / "x.tmp";
  // A crash's leftover at the path must not survive: the new file has to be empty, not appended
  // to.
  test::write_file(path, "leftover of a crash");
  // With umask 0, the checked mode is exactly the one requested rather than one reduced by the
  // process mask; the old mask is restored right after the call.
  const auto old_mask = ::umask(0);
  auto created = create_temporary_file(path, 0640);
  ::umask(old_mask);
  ASSERT_TRUE(created.has_value()) << os_error_text(created.error());
  struct stat info {};
  ASSERT_EQ(::fstat(created->get(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  fs::remove(path);
  // A directory at the path is not replaced; the one-argument form fails with EEXIST, returned as
  // a plain errno.
  fs::create_directory(path);
  auto refused = create_temporary_file(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EEXIST);
}

}  // namespace
}  // namespace mp
