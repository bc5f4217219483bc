#pragma once

#include <filesystem>
#include <vector>

#include "utils/error.hpp"
#include "utils/mac.hpp"

namespace mp {

// The files of one device's history in the long-term directory besides its own ring file
// (ring_file_path) and the checkpoint: a ring file named by its MAC in other letter case, which
// start-up loads as well, and the copies set aside as "<ring file name>.unreadable-<ms>" or
// ".superseded-<ms>" (with "-<n>" when that name was taken), which no start loads but which
// hold the device's hours. Directories are left out: none of these is one unless someone put it
// there. A missing directory holds none. Error: the directory cannot be listed.
Result<std::vector<std::filesystem::path>> other_device_history_files(
    const std::filesystem::path& dir, const MacAddress& mac);

}  // namespace mp
