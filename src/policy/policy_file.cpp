/*
 * Saves and loads the committed policy snapshot as a checksummed JSON envelope through PolicyFs,
 * so every disk step can fail with an OS error. Each save writes a temporary file, flushes it,
 * renames it into place and flushes the directory; persist first re-encodes the current file into
 * the backup by the same route. Loading checks the size bound, strict JSON, the envelope, the
 * checksum and the snapshot rules in that order, and reports a damaged stored file as unavailable.
 */
#include "policy/policy_file.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <zlib.h>

#include "policy/policy_json.hpp"
#include "utils/error.hpp"
#include "utils/strict_json.hpp"

namespace mp::policy {
namespace {

PolicyError policy_file_unavailable(std::string message) {
  return policy_error(PolicyErrorCode::unavailable, std::move(message));
}

PolicyError policy_file_too_large() {
  // The client's capacity error, with field "policies": persist raises it when the encoded new
  // snapshot would not fit in 1 MiB.
  return policy_error(PolicyErrorCode::capacity_exceeded, "policy file exceeds 1 MiB", "policies");
}

// A file found too large on disk is damage on the server's side, whatever request met it (the
// backup step of every apply reads it): not the client's capacity error.
PolicyError stored_policy_file_too_large(const std::string& shown) {
  return policy_file_unavailable(fmt::format("policy file {} exceeds 1 MiB", shown));
}

std::filesystem::path policy_sibling_path(const std::filesystem::path& path,
                                          std::string_view extension) {
  // replace_extension adds the dot, so "policies-v1.json" with "json.bak" becomes
  // "policies-v1.json.bak".
  auto out = path;
  out.replace_extension(extension);
  return out;
}

std::expected<std::filesystem::path, PolicyError> policy_parent_directory(
    PolicyFs& fs, const PolicyFilePaths& paths) {
  const auto parent = paths.path.parent_path();
  // A bare file name such as "policies-v1.json" (from an empty data_dir) has no parent to create
  // or flush.
  if (parent.empty()) return std::unexpected(policy_file_unavailable("policy path has no parent"));
  if (auto made = fs.create_directories(parent); !made) {
    return std::unexpected(policy_file_unavailable(
        fmt::format("create policy directory: {}", os_error_text(made.error()))));
  }
  return parent;
}

json::Value policy_envelope(const PolicySnapshot& snapshot) {
  json::Value out = json::Value::object();
  out["payload"] = to_json(snapshot);
  // The checksum covers the compact payload encoding, not the pretty file text, so
  // load_policy_file recomputes it from the decoded payload and layout changes in the file do not
  // break it.
  out["checksum"] = policy_checksum(encode_policy_payload(snapshot));
  return out;
}

PolicyResult write_temp_file_once(PolicyFs& fs, const std::filesystem::path& temp,
                                  std::string_view bytes) {
  auto handle = fs.open_for_write(temp);
  if (!handle) {
    return std::unexpected(policy_file_unavailable(
        fmt::format("open temporary policy file: {}", os_error_text(handle.error()))));
  }
  FsHandle file(fs, *handle);
  if (auto wrote = fs.write_all(file.get(), bytes); !wrote) {
    return std::unexpected(policy_file_unavailable(
        fmt::format("write temporary policy file: {}", os_error_text(wrote.error()))));
  }
  // The flush comes before the caller's rename, so the file's contents have reached the disk
  // before the rename exposes them under the real name.
  if (auto synced = fs.sync(file.get()); !synced) {
    return std::unexpected(policy_file_unavailable(
        fmt::format("sync temporary policy file: {}", os_error_text(synced.error()))));
  }
  return {};
}

// A part-written temporary file is removed: on a full disk it would keep the space that the
// next write of any file needs.
PolicyResult write_temp_file(PolicyFs& fs, const std::filesystem::path& temp,
                             std::string_view bytes) {
  auto written = write_temp_file_once(fs, temp, bytes);
  if (!written) fs.remove_temporary(temp);
  return written;
}

PolicyResult write_policy_envelope(PolicyFs& fs, const std::filesystem::path& temp,
                                   const PolicySnapshot& snapshot) {
  return write_temp_file(fs, temp, encode_policy_file(snapshot));
}

PolicyResult sync_policy_directory(PolicyFs& fs, const std::filesystem::path& dir) {
  if (auto synced = fs.sync_directory(dir); !synced) {
    return std::unexpected(policy_file_unavailable(
        fmt::format("sync policy directory: {}", os_error_text(synced.error()))));
  }
  return {};
}

}  // namespace

PolicyFilePaths policy_file_paths(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "policies-v1.json";
  return PolicyFilePaths{path, policy_sibling_path(path, "json.bak"),
                         policy_sibling_path(path, "json.tmp")};
}

PolicyResult validate_policy_snapshot(const PolicySnapshot& snapshot) {
  if (snapshot.schema_version != kPolicySchemaVersion) {
    return std::unexpected(policy_file_unavailable(
        fmt::format("unsupported policy schema version {}", snapshot.schema_version)));
  }
  if (snapshot.policies.size() > kMaxDevicePolicies) {
    return std::unexpected(policy_error(PolicyErrorCode::capacity_exceeded,
                                        "policy count exceeds the supported maximum", "policies"));
  }
  return {};
}

std::string encode_policy_payload(const PolicySnapshot& snapshot) {
  return to_compact_text(to_json(snapshot));
}

std::string policy_checksum(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a uInt length: feed very large inputs in pieces.
  while (!bytes.empty()) {
    // A call takes at most 1 << 30 bytes, which keeps each length within uInt; e.g. a 3 GiB input
    // is fed as three pieces, each continuing the running crc.
    const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1U << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), piece);
    bytes.remove_prefix(piece);
  }
  // The value is zero-padded to 8 digits, so a CRC of 0x1a2b reads "00001a2b".
  return fmt::format("{:08x}", static_cast<std::uint32_t>(crc));
}

std::string encode_policy_file(const PolicySnapshot& snapshot) {
  return to_pretty_text(policy_envelope(snapshot));
}

std::expected<PolicySnapshot, PolicyError> load_policy_file(PolicyFs& fs,
                                                            const std::filesystem::path& path) {
  const auto shown = path.string();
  auto size = fs.file_size(path);
  if (!size) {
    return std::unexpected(
        policy_file_unavailable(fmt::format("stat {}: {}", shown, os_error_text(size.error()))));
  }
  // A file of exactly kPolicyFileMaxBytes (1048576) passes; one byte more is refused before
  // anything is read.
  if (*size > kPolicyFileMaxBytes) return std::unexpected(stored_policy_file_too_large(shown));
  auto bytes = fs.read_file(path, kPolicyFileMaxBytes);
  // The file may have grown between the stat and the read.
  if (!bytes && bytes.error().kind == FileFault::Kind::too_large) {
    return std::unexpected(stored_policy_file_too_large(shown));
  }
  if (!bytes) {
    return std::unexpected(
        policy_file_unavailable(fmt::format("read {}: {}", shown, bytes.error().text())));
  }

  auto value = json::parse_strict_json(*bytes);
  // A parse error and a decode error take the same path, and both are reported as unavailable with
  // the path shown.
  auto decoded = value ? decode_policy_file_envelope(*value)
                       : Result<PolicyFileEnvelope>(std::unexpected(value.error()));
  if (!decoded) {
    return std::unexpected(
        policy_file_unavailable(fmt::format("decode {}: {}", shown, decoded.error().message())));
  }
  auto& payload = decoded->payload;
  if (policy_checksum(encode_policy_payload(payload)) != decoded->checksum) {
    return std::unexpected(policy_file_unavailable(fmt::format("checksum mismatch in {}", shown)));
  }
  // This runs after the checksum, so a schema or count fault is reported only for a file that
  // arrived intact; a wrong schemaVersion is unavailable, and too many policies is the capacity
  // error.
  if (auto valid = validate_policy_snapshot(payload); !valid) {
    return std::unexpected(valid.error());
  }
  return std::move(payload);
}

PolicyResult persist_policy_file(PolicyFs& fs, const PolicyFilePaths& paths,
                                 const PolicySnapshot& snapshot) {
  // These checks run before anything touches the disk, so a snapshot that fails validation or
  // whose file text exceeds 1 MiB leaves the current file and the backup as they were.
  if (auto valid = validate_policy_snapshot(snapshot); !valid) return valid;
  auto parent = policy_parent_directory(fs, paths);
  if (!parent) return std::unexpected(parent.error());
  const auto text = encode_policy_file(snapshot);
  if (text.size() > kPolicyFileMaxBytes) return std::unexpected(policy_file_too_large());

  // Only a missing file means there is nothing to back up: any other failure to look at the
  // current file stops the save rather than dropping the backup of a file we cannot see.
  if (auto current = fs.file_size(paths.path); current) {
    // The current file is loaded and checksum-checked before it becomes the backup, so a damaged
    // or oversized current file stops the save instead of becoming the .bak; the backup is its
    // re-encoding, not a byte copy.
    auto previous = load_policy_file(fs, paths.path);
    if (!previous) return std::unexpected(previous.error());
    if (auto wrote = write_policy_envelope(fs, paths.temp, *previous); !wrote) return wrote;
    // This rename moves the temporary path out of the way before the new file reuses it below.
    if (auto moved = fs.rename(paths.temp, paths.backup); !moved) {
      fs.remove_temporary(paths.temp);
      return std::unexpected(policy_file_unavailable(
          fmt::format("replace policy backup: {}", os_error_text(moved.error()))));
    }
  } else if (current.error() != ENOENT) {
    return std::unexpected(policy_file_unavailable(
        fmt::format("stat {}: {}", paths.path.string(), os_error_text(current.error()))));
  }

  if (auto wrote = write_temp_file(fs, paths.temp, text); !wrote) return wrote;
  if (auto moved = fs.rename(paths.temp, paths.path); !moved) {
    fs.remove_temporary(paths.temp);
    return std::unexpected(policy_file_unavailable(
        fmt::format("replace policy file: {}", os_error_text(moved.error()))));
  }
  // One directory flush after both renames makes the backup and the new file durable together; if
  // it fails, the renames have already happened and the error is still returned.
  return sync_policy_directory(fs, *parent);
}

PolicyResult restore_policy_file(PolicyFs& fs, const PolicyFilePaths& paths,
                                 const PolicySnapshot& snapshot) {
  // Unlike persist, no backup is written, so the .bak keeps whatever the last persist left there.
  if (auto valid = validate_policy_snapshot(snapshot); !valid) return valid;
  auto parent = policy_parent_directory(fs, paths);
  if (!parent) return std::unexpected(parent.error());
  if (auto wrote = write_policy_envelope(fs, paths.temp, snapshot); !wrote) return wrote;
  if (auto moved = fs.rename(paths.temp, paths.path); !moved) {
    fs.remove_temporary(paths.temp);
    return std::unexpected(policy_file_unavailable(
        fmt::format("restore policy file: {}", os_error_text(moved.error()))));
  }
  return sync_policy_directory(fs, *parent);
}

}  // namespace mp::policy
