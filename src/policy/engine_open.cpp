/*
 * Builds the policy engine at start-up from its maps, its file system and its data directory. It
 * removes temporary files left by interrupted writes, chooses the starting snapshot and reads the
 * transaction journal. When the last transaction stopped part-way, it rewrites the kernel maps and
 * the policy file back to that transaction's prior state and journals the transaction as rolled
 * back. It then rewrites the kernel maps from the chosen policies and verifies them, so an engine
 * is returned only once the kernel matches its snapshot. Any failing step returns its error and no
 * engine.
 */
#include "policy/engine_open.hpp"

#include <cerrno>

#include "utils/log.hpp"

namespace mp::policy {
namespace {

bool policy_file_absent(PolicyFs& fs, const std::filesystem::path& path) {
  // Only ENOENT counts as absent; any other size error, like an existing file, makes the file
  // count as present.
  auto size = fs.file_size(path);
  return !size && size.error() == ENOENT;
}

std::expected<PolicySnapshot, PolicyError> choose_start_snapshot(PolicyFs& fs,
                                                                 const PolicyFilePaths& paths) {
  // Only files that are not there count as policy_file_absent: a file we cannot look at is an
  // error, not an empty policy set.
  if (policy_file_absent(fs, paths.path) && policy_file_absent(fs, paths.backup))
    return PolicySnapshot{};
  // From here at least one file is present. The main file wins; the backup is tried only when the
  // main file fails, and if both fail, the main file's error is reported, not the backup's.
  auto main = load_policy_file(fs, paths.path);
  if (main) return main;
  auto backup = load_policy_file(fs, paths.backup);
  if (!backup) return std::unexpected(main.error());
  logging::get(logging::kPolicy)
      ->warn("Policy file {} unusable ({}), restoring it from {}", paths.path.string(),
             to_text(main.error()), paths.backup.string());
  // The main file is rewritten from the backup before the engine opens, so the next start reads it
  // directly; a failed restore aborts opening.
  if (auto restored = restore_policy_file(fs, paths, *backup); !restored) {
    return std::unexpected(restored.error());
  }
  return backup;
}

}  // namespace

std::expected<std::unique_ptr<EbpfPolicyEngine>, PolicyError> open_policy_engine(
    EngineOpenInputs inputs) {
  EngineParts parts;
  parts.maps = std::move(inputs.maps);
  parts.fs = std::move(inputs.fs);
  if (inputs.interface_mac == MacAddress{}) {
    logging::get(logging::kPolicy)
        ->warn(
            "The MAC address of {} is unknown: only 00:00:00:00:00:00 is protected from "
            "policies",
            inputs.interface);
  }
  // The interface's own address is protected even when it could not be read, so no policy may
  // target it.
  parts.protected_macs = {inputs.interface_mac};
  parts.policy_paths = policy_file_paths(inputs.data_dir);
  parts.journal_paths = journal_paths(inputs.data_dir);
  parts.interface = std::move(inputs.interface);
  PolicyFs& fs = *parts.fs;
  // Left by a write a crash cut short; every policy write runs under the engine, which is not
  // open yet. Each would keep its disk space until the next write of its kind.
  fs.remove_temporary(parts.policy_paths.temp);
  fs.remove_temporary(parts.journal_paths.temp);

  auto chosen = choose_start_snapshot(fs, parts.policy_paths);
  if (!chosen) return std::unexpected(chosen.error());
  parts.current = std::move(*chosen);

  auto record = read_transaction_journal(fs, parts.journal_paths);
  if (!record) return std::unexpected(record.error());
  parts.last_transaction = std::move(*record);

  // These non-final states mean the process stopped during a transaction; the kernel and the
  // policy file may hold a mix, so both are put back to the transaction's before snapshot.
  if (auto& last = parts.last_transaction;
      last &&
      (last->state == TransactionState::applying || last->state == TransactionState::verifying ||
       last->state == TransactionState::rolling_back)) {
    if (auto written = apply_kernel_policy(*parts.maps, parts.protected_macs, last->before.policies,
                                           parts.last_applied);
        !written) {
      // A failed recovery is reported as rollback_failed, unlike the later reconcile and verify
      // failures, which are unavailable.
      return std::unexpected(
          policy_error(PolicyErrorCode::rollback_failed, "recover data plane: " + written.error()));
    }
    if (auto restored = restore_policy_file(fs, parts.policy_paths, last->before); !restored) {
      return std::unexpected(restored.error());
    }
    last->state = TransactionState::rolled_back;
    last->error = "recovered incomplete transaction at startup";
    if (auto journaled = write_transaction_journal(fs, parts.journal_paths, *last); !journaled) {
      return std::unexpected(journaled.error());
    }
    // The recovered before snapshot replaces whatever choose_start_snapshot picked.
    parts.current = last->before;
  }

  // Runs after a recovery as well; this write sets last_applied, which verify then compares the
  // maps against.
  if (auto written = apply_kernel_policy(*parts.maps, parts.protected_macs, parts.current.policies,
                                         parts.last_applied);
      !written) {
    return std::unexpected(policy_error(PolicyErrorCode::unavailable,
                                        "reconcile persisted policy: " + written.error()));
  }
  if (auto verified = verify_kernel_policy(*parts.maps, parts.protected_macs,
                                           parts.current.policies, parts.last_applied);
      !verified) {
    return std::unexpected(
        policy_error(PolicyErrorCode::unavailable, "verify persisted policy: " + verified.error()));
  }
  return std::make_unique<EbpfPolicyEngine>(std::move(parts));
}

}  // namespace mp::policy
