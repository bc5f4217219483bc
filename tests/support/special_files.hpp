#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace mp::test {

// What may be found in place of a data file: a FIFO (an open for reading waits for a writer),
// a link to /dev/zero (never ends), a directory, and a regular file past its limit.
enum class SpecialFile { fifo, dev_zero_link, directory, oversized };

struct SpecialFileRow {
  const char* name;
  SpecialFile kind;
};
inline constexpr SpecialFileRow kSpecialFiles[] = {
    {"FIFO", SpecialFile::fifo},
    {"symbolic link to /dev/zero", SpecialFile::dev_zero_link},
    {"directory", SpecialFile::directory},
    {"regular file past its limit", SpecialFile::oversized},
};

// Puts `kind` at `path`, removing whatever is there first. The oversized file is a sparse run
// of `oversized_bytes` zero bytes.
void plant_special_file(const std::filesystem::path& path, SpecialFile kind,
                        std::uint64_t oversized_bytes);

// Runs `load` on a thread of its own and waits for it. A load stuck on a FIFO at `fifo` is
// released by opening and closing the FIFO's writing end (its reader then sees the end of the
// file), so a loader that blocks fails the test instead of hanging it. Returns whether the load
// came back without that help.
bool returns_unaided(const std::function<void()>& load, const std::filesystem::path& fifo);

}  // namespace mp::test
