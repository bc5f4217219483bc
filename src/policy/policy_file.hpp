#pragma once

// policies-v1.json: the committed snapshot in an envelope {"payload", "checksum"}, the checksum
// being the CRC-32 of the payload's compact re-encoding as 8 lower-case hex digits. Saves go
// through policies-v1.json.tmp, are flushed, renamed and the directory flushed; a persist first
// re-encodes the current file as policies-v1.json.bak.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "policy/policy_error.hpp"
#include "policy/policy_fs.hpp"
#include "policy/policy_records.hpp"

namespace mp::policy {

inline constexpr std::uint64_t kPolicyFileMaxBytes = 1048576;

struct PolicyFilePaths {
  std::filesystem::path path;
  std::filesystem::path backup;
  std::filesystem::path temp;
};

// <data_dir>/policies-v1.json with its ".json.bak" and ".json.tmp" siblings.
PolicyFilePaths policy_file_paths(const std::filesystem::path& data_dir);

using PolicyResult = std::expected<void, PolicyError>;

// schemaVersion 1 and at most 1024 policies.
PolicyResult validate_policy_snapshot(const PolicySnapshot& snapshot);

// The compact {"schemaVersion","revision","policies"} text the checksum covers.
std::string encode_policy_payload(const PolicySnapshot& snapshot);
// The CRC-32 (IEEE, as zlib) of the bytes as 8 lower-case hex digits.
std::string policy_checksum(std::string_view bytes);
// The whole pretty file text for a snapshot.
std::string encode_policy_file(const PolicySnapshot& snapshot);

// The snapshot a policy file holds. A file larger than 1 MiB is unavailable, "policy file
// {path} exceeds 1 MiB"; a request the file could not hold is the capacity error of persist.
std::expected<PolicySnapshot, PolicyError> load_policy_file(PolicyFs& fs,
                                                            const std::filesystem::path& path);
PolicyResult persist_policy_file(PolicyFs& fs, const PolicyFilePaths& paths,
                                 const PolicySnapshot& snapshot);
PolicyResult restore_policy_file(PolicyFs& fs, const PolicyFilePaths& paths,
                                 const PolicySnapshot& snapshot);

}  // namespace mp::policy
