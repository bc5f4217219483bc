#include "utils/file_modes.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "modules/traffic/files/removal_record.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

std::string mode_text(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  return fmt::format("{:04o}", info.st_mode & 07777);
}

// The process's umask for the life of the object (the unit tests run one at a time).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST(MakeDirectories, MakesWhatIsMissingWithTheBoundedModeAndLeavesTheRestAsItIs) {
  struct Row {
    const char* name;
    mode_t umask;
    std::function<void(const fs::path& root)> before;
    fs::path asked;  // below the root
    // Below the root: the modes afterwards, or "missing".
    std::vector<std::pair<fs::path, std::string>> modes;
  };
  const Row rows[] = {
      {"missing parents are made too, none writable by others under umask 000",
       0,
       {},
       "a/b/c",
       {{"a", "0755"}, {"a/b", "0755"}, {"a/b/c", "0755"}}},
      {"a stricter umask still takes away what it takes away",
       077,
       {},
       "a/b",
       {{"a", "0700"}, {"a/b", "0700"}}},
      {"a directory that exists keeps its mode",
       0,
       [](const fs::path& root) {
         fs::create_directory(root / "a");
         fs::permissions(root / "a", fs::perms::all);
       },
       "a/b",
       {{"a", "0777"}, {"a/b", "0755"}}},
      {"a trailing slash", 0, {}, "a/b/", {{"a", "0755"}, {"a/b", "0755"}}},
      {"through a link to a directory",
       0,
       [](const fs::path& root) {
         fs::create_directory(root / "real");
         fs::create_directory_symlink(root / "real", root / "link");
       },
       "link/b",
       {{"real/b", "0755"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir root;
    if (row.before) row.before(root.path());
    std::error_code made;
    {
      const ScopedUmask mask(row.umask);
      made = make_directories(root.path() / row.asked);
    }
    EXPECT_FALSE(made) << made.message();
    for (const auto& [path, mode] : row.modes) {
      EXPECT_EQ(mode_text(root.path() / path), mode) << path;
    }
    // Asked again, nothing changes.
    EXPECT_FALSE(make_directories(root.path() / row.asked));
  }
}

// The errors are those std::filesystem::create_directories gave, so every text built from them
// stays as it was.
TEST(MakeDirectories, FailsWithTheErrorsOfTheStandardLibrary) {
  struct Row {
    const char* name;
    fs::path asked;  // below the root, which holds the file "file"
  };
  const Row rows[] = {
      {"a file where the directory should be", "file"},
      {"a file in the way of a parent", "file/b"},
      {"nothing to make", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir root;
    test::write_file(root.path() / "file", "x");
    const auto asked = row.asked.empty() ? fs::path() : root.path() / row.asked;
    std::error_code expected;
    fs::create_directories(asked, expected);
    const auto made = make_directories(asked);
    ASSERT_TRUE(expected);
    EXPECT_EQ(made, expected) << made.message() << " / " << expected.message();
  }
}

// Files the daemon creates by appending (not by replacing a file) take the same bounded mode.
TEST(CreatedFiles, TheDeviceRemovalRecordIsWritableByItsOwnerOnlyWhateverTheUmask) {
  const ScopedUmask mask(0);
  test::TempDir root;
  const auto record = root.path() / "removed_devices.txt";
  auto appended = RecordedRemoval::append(
      record, DeviceRemovalLine{.mac = MacAddress{0x02, 0, 0, 0, 0, 1}, .checkpoint = {}});
  ASSERT_TRUE(appended) << appended.error().message();
  EXPECT_EQ(mode_text(record), "0644");
}

}  // namespace
}  // namespace mp
