#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace mp::test {

// What may be found in place of a data file: a FIFO (an open for reading waits for a writer),
// a link to /dev/zero (never ends), a link to another user's private file (whose lines a
// rewrite would copy into the data directory), a directory, and a regular file past its limit.
enum class SpecialFile { fifo, dev_zero_link, private_file_link, directory, oversized };

struct SpecialFileRow {
  const char* name;
  SpecialFile kind;
};
inline constexpr SpecialFileRow kSpecialFiles[] = {
    {"FIFO", SpecialFile::fifo},
    {"symbolic link to /dev/zero", SpecialFile::dev_zero_link},
    {"symbolic link to a private file", SpecialFile::private_file_link},
    {"directory", SpecialFile::directory},
    {"regular file past its limit", SpecialFile::oversized},
};

// Puts `kind` at `path`, removing whatever is there first. The oversized file is a sparse run
// of `oversized_bytes` zero bytes.
// The private file a private_file_link points to: mode 0600, outside every test's data
// directory, holding kPrivateFileText (written afresh by each plant).
inline constexpr std::string_view kPrivateFileText = "db_password hunter2\n";
std::filesystem::path private_file();

void plant_special_file(const std::filesystem::path& path, SpecialFile kind,
                        std::uint64_t oversized_bytes);

// Runs `load` on a thread of its own and waits for it. A load stuck on a FIFO at `fifo` is
// released by opening and closing the FIFO's writing end (its reader then sees the end of the
// file), so a loader that blocks fails the test instead of hanging it. Returns whether the load
// came back without that help.
bool returns_unaided(const std::function<void()>& load, const std::filesystem::path& fifo);

}  // namespace mp::test
