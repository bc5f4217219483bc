#include "policy/policy_engine.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "policy/mutation.hpp"
#include "policy/policy_json.hpp"
#include "utils/log.hpp"
#include "utils/sha256.hpp"
#include "utils/strict_json.hpp"
#include "utils/uuid.hpp"

namespace mp::policy {
namespace {

// Room kept in the journal for the reason a rollback writes (a mismatch text names every
// entry of two kernel states), so that the record of a transaction always reads back at start.
constexpr std::uint64_t kJournalReasonReserve = 512 * 1024;

std::unexpected<PolicyError> engine_failure(PolicyErrorCode code, std::string message,
                                            std::optional<std::string> field = std::nullopt) {
  return std::unexpected(policy_error(code, std::move(message), std::move(field)));
}

std::string as_sent_digest(const PolicyMutationRequest& request) {
  return sha256_hex(to_compact_text(to_json(request)));
}

std::set<std::string> device_key_set(std::vector<std::string> keys) {
  return {std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end())};
}

}  // namespace

std::string_view to_text(DataPlaneState state) {
  switch (state) {
    case DataPlaneState::healthy:
      return "healthy";
    case DataPlaneState::degraded:
      return "degraded";
    case DataPlaneState::unavailable:
      return "unavailable";
    case DataPlaneState::conflict:
      return "conflict";
  }
  return "unavailable";
}

std::string mutation_request_digest(const PolicyMutationRequest& request) {
  // A retry may spell a MAC otherwise or list the devices in another order and still ask for
  // the same policies: it must digest the same. A MAC that does not normalise cannot belong to
  // a committed request, so such a request is digested as sent.
  PolicyMutationRequest normal = request;
  for (auto& input : normal.policies) {
    auto canonical = normalize_mac(input.device.value);
    if (!canonical) return as_sent_digest(request);
    input.device.value = std::move(*canonical);
  }
  std::stable_sort(normal.policies.begin(), normal.policies.end(),
                   [](const DevicePolicyInput& a, const DevicePolicyInput& b) {
                     return a.device.value < b.device.value;
                   });
  return as_sent_digest(normal);
}

EbpfPolicyEngine::EbpfPolicyEngine(EngineParts parts)
    : last_applied_(std::move(parts.last_applied)),
      maps_(std::move(parts.maps)),
      fs_(std::move(parts.fs)),
      protected_macs_(std::move(parts.protected_macs)),
      policy_paths_(std::move(parts.policy_paths)),
      journal_paths_(std::move(parts.journal_paths)),
      policies_(std::move(parts.current.policies)),
      revision_(parts.current.revision),
      schema_version_(parts.current.schema_version),
      interface_(std::move(parts.interface)),
      last_transaction_(std::move(parts.last_transaction)),
      journaled_(last_transaction_) {}

template <typename T>
T EbpfPolicyEngine::unsettled(T result) {
  if (!result) unsettled_ = to_text(result.error());
  return result;
}

void EbpfPolicyEngine::restore_held_state() {
  // When the kernel refuses this too, the maps differ from `last_applied_`, which still describes
  // the snapshot held: verify and health report the difference.
  (void)apply_kernel_policy(*maps_, protected_macs_, policies_, last_applied_);
}

PolicySnapshot EbpfPolicyEngine::snapshot() const {
  return PolicySnapshot{schema_version_, revision_, clone_policy_list(policies_)};
}

std::expected<PolicyPlan, PolicyError> EbpfPolicyEngine::plan(
    const PolicyMutationRequest& request) {
  if (request.expected_revision != revision_) {
    return engine_failure(PolicyErrorCode::revision_conflict,
                          fmt::format("expected revision {}, current revision is {}",
                                      request.expected_revision, revision_),
                          "expectedRevision");
  }
  auto desired = build_desired_snapshot(policies_, revision_, request);
  if (!desired) return std::unexpected(desired.error());

  std::set<std::string> keys = device_key_set(owner_device_keys(policies_, request.owner));
  const std::set<std::string> current = keys;
  const std::set<std::string> wanted =
      device_key_set(owner_device_keys(desired->policies, request.owner));
  keys.insert(wanted.begin(), wanted.end());

  PolicyPlan plan;
  plan.id = new_uuid_v4();
  plan.base_revision = request.expected_revision;
  plan.next_revision = desired->revision;
  for (const auto& key : keys) {
    const bool was = current.contains(key);
    const bool will = wanted.contains(key);
    const auto kind = !was ? PolicyChangeKind::create
                           : (will ? PolicyChangeKind::update : PolicyChangeKind::remove);
    plan.changes.push_back(PolicyChange{kind, DeviceIdentity{key.substr(4)}});
  }
  return plan;
}

std::expected<void, PolicyError> EbpfPolicyEngine::journal(const TransactionRecord& record) {
  auto written = write_transaction_journal(*fs_, journal_paths_, record);
  // A write that reaches the disk whole flushes the directory, and with it any earlier rename
  // whose own flush failed. A write that did not land leaves the earlier record as it was.
  if (written) {
    unsynced_journal_.reset();
    journaled_ = record;
  } else if (journal_write_landed(written.error())) {
    unsynced_journal_ = written.error().message;
    journaled_ = record;
  }
  return written;
}

std::expected<PolicySnapshot, PolicyError> EbpfPolicyEngine::apply(
    const PolicyPlan& plan, const PolicyMutationRequest& request) {
  const auto digest = mutation_request_digest(request);
  if (last_transaction_ && last_transaction_->state == TransactionState::committed &&
      last_transaction_->idempotency_key == request.idempotency_key) {
    // Records from before digests were kept replay on the key alone, as they always did;
    // earlier records digested the request as sent.
    const auto& kept = last_transaction_->request_digest;
    if (kept && *kept != digest && *kept != as_sent_digest(request)) {
      return engine_failure(PolicyErrorCode::conflict,
                            "idempotency key reused with a different request");
    }
    return snapshot();
  }
  if (plan.base_revision != revision_ || revision_ != request.expected_revision) {
    return engine_failure(PolicyErrorCode::revision_conflict,
                          "policy revision changed after plan creation", "expectedRevision");
  }
  auto desired = build_desired_snapshot(policies_, revision_, request);
  if (!desired) return std::unexpected(desired.error());
  if (plan.next_revision != desired->revision) {
    return engine_failure(PolicyErrorCode::conflict, "plan does not match requested mutation");
  }

  // A snapshot the policy file cannot hold would be written to the kernel and then rolled
  // back; refuse it before anything is touched, and keep the journal readable at start-up.
  if (auto valid = validate_policy_snapshot(*desired); !valid) {
    return std::unexpected(valid.error());
  }
  if (encode_policy_file(*desired).size() > kPolicyFileMaxBytes) {
    return engine_failure(PolicyErrorCode::capacity_exceeded, "policy file exceeds 1 MiB",
                          "policies");
  }

  TransactionRecord record{plan.id,
                           request.idempotency_key,
                           TransactionState::applying,
                           snapshot(),
                           *desired,
                           std::nullopt,
                           digest};
  if (encode_transaction_journal(record).size() + kJournalReasonReserve > kJournalMaxBytes) {
    return engine_failure(PolicyErrorCode::capacity_exceeded, "transaction journal exceeds 3 MiB",
                          "policies");
  }
  if (auto journaled = journal(record); !journaled) return std::unexpected(journaled.error());

  // The desired state as written; it becomes the engine's own only with the commit, so that
  // until then verify and health compare the maps with the snapshot the engine reports.
  std::optional<KernelPolicyState> written;
  if (auto wrote = apply_kernel_policy(*maps_, protected_macs_, desired->policies, written);
      !wrote) {
    auto rolled = rollback_transaction(record, "apply failed: " + wrote.error(), true);
    if (!rolled) return std::unexpected(rolled.error());
    return engine_failure(PolicyErrorCode::unavailable, "data-plane apply failed");
  }

  record.state = TransactionState::verifying;
  if (auto journaled = journal(record); !journaled) {
    restore_held_state();
    return unsettled(
        std::expected<PolicySnapshot, PolicyError>(std::unexpected(journaled.error())));
  }

  if (auto verified = verify_kernel_policy(*maps_, protected_macs_, desired->policies, written);
      !verified) {
    auto rolled = rollback_transaction(record, "verification failed: " + verified.error(), true);
    if (!rolled) return std::unexpected(rolled.error());
    return engine_failure(PolicyErrorCode::verification_failed, "data-plane verification failed");
  }

  for (auto& policy : desired->policies) policy.state = PolicyState::effective;
  if (auto persisted = persist_policy_file(*fs_, policy_paths_, *desired); !persisted) {
    auto rolled =
        rollback_transaction(record, "persist failed: " + persisted.error().message, true);
    if (!rolled) return std::unexpected(rolled.error());
    return std::unexpected(persisted.error());
  }

  record.state = TransactionState::committed;
  record.desired = *desired;
  if (auto journaled = journal(record); !journaled) {
    if (!journal_write_landed(journaled.error())) {
      restore_held_state();
      return unsettled(
          std::expected<PolicySnapshot, PolicyError>(std::unexpected(journaled.error())));
    }
    // The committed record is in place and the policy file holds the new snapshot: any start
    // from here enforces it, so the apply stands. Only a power loss before the next journal
    // write could still lose the rename; health says so meanwhile.
    logging::get(logging::kPolicy)
        ->warn("Policy revision {} committed, but its journal record {} is not synced to disk: {}",
               desired->revision, journal_paths_.path.string(), journaled.error().message);
  }

  policies_ = desired->policies;
  revision_ = desired->revision;
  schema_version_ = desired->schema_version;
  last_applied_ = std::move(written);
  last_transaction_ = std::move(record);
  unsettled_.reset();
  return std::move(*desired);
}

std::expected<void, PolicyError> EbpfPolicyEngine::rollback_transaction(TransactionRecord record,
                                                                        std::string reason,
                                                                        bool touched) {
  std::optional<TransactionRecord> previous;
  if (!touched) previous = journaled_.value_or(record);
  record.state = TransactionState::rolling_back;
  record.error = std::move(reason);
  if (auto journaled = journal(record); !journaled) {
    // An explicit rollback stopped here has changed nothing, unless the record reached the
    // journal: memory, kernel and files still agree as they did (or disagree for the reason
    // already kept). Once it is in place (only its directory flush failed), every start finishes
    // the rollback, so an explicit one goes on; health names the unsynced journal meanwhile.
    if (touched) {
      restore_held_state();
      return unsettled(journaled);
    }
    if (!journal_write_landed(journaled.error())) return journaled;
  }

  std::optional<KernelPolicyState> written;
  if (auto wrote = apply_kernel_policy(*maps_, protected_macs_, record.before.policies, written);
      !wrote) {
    if (previous) return undo_refused_rollback(std::move(record), *previous, wrote.error());
    restore_held_state();
    return unsettled(std::expected<void, PolicyError>(
        engine_failure(PolicyErrorCode::rollback_failed, "restore data plane: " + wrote.error())));
  }
  auto restored = restore_policy_file(*fs_, policy_paths_, record.before);
  if (!restored && touched) {
    restore_held_state();
    return unsettled(restored);
  }
  policies_ = record.before.policies;
  revision_ = record.before.revision;
  schema_version_ = record.before.schema_version;
  last_applied_ = std::move(written);

  // From here the maps hold the before snapshot and the journal's rolling_back record has every
  // start restore it: an explicit rollback stands whatever fails next, so that its reply and
  // every later start agree, and health names what has not reached the disk. (A failed apply's
  // rollback answers that apply's failure either way.)
  const auto log = logging::get(logging::kPolicy);
  if (!restored) {
    log->warn(
        "Policy revision {} restored, but its policy file {} is not rewritten: {}; a start "
        "rewrites it from the journal",
        revision_, policy_paths_.path.string(), restored.error().message);
    unsettled_ = to_text(restored.error());
    last_transaction_ = std::move(record);
    return {};
  }
  record.state = TransactionState::rolled_back;
  auto journaled = journal(record);
  if (!journaled && touched) return unsettled(journaled);
  unsettled_.reset();
  if (!journaled && journal_write_landed(journaled.error())) {
    log->warn("Policy revision {} restored, but its journal record {} is not synced to disk: {}",
              revision_, journal_paths_.path.string(), journaled.error().message);
  } else if (!journaled) {
    // The rolling_back record stays, and the next start finishes the rollback.
    log->warn(
        "Policy revision {} restored, but its journal record {} is not written: {}; a start "
        "finishes the rollback",
        revision_, journal_paths_.path.string(), journaled.error().message);
    unsettled_ = to_text(journaled.error());
    record.state = TransactionState::rolling_back;
  }
  last_transaction_ = std::move(record);
  return {};
}

std::expected<void, PolicyError> EbpfPolicyEngine::undo_refused_rollback(
    TransactionRecord record, const TransactionRecord& previous, const std::string& kernel_error) {
  // With the previous record back in place (a rename that only missed its directory flush
  // counts, as for a commit), every start keeps the snapshot the engine holds, so the failure can
  // be answered.
  auto put_back = journal(previous);
  if (put_back || journal_write_landed(put_back.error())) {
    restore_held_state();
    return unsettled(std::expected<void, PolicyError>(
        engine_failure(PolicyErrorCode::rollback_failed, "restore data plane: " + kernel_error)));
  }
  // The rolling_back record stays and every start finishes the rollback, so it stands and is
  // answered so: memory takes the before snapshot, and the maps get it once more (the kernel may
  // take it now). Until they do, verify and health compare them with that snapshot's own state,
  // not with the state of the snapshot left behind.
  logging::get(logging::kPolicy)
      ->warn(
          "Rollback to policy revision {} stands: its journal record {} cannot be put back ({}) "
          "after the data plane refused it ({}); a start finishes the rollback",
          record.before.revision, journal_paths_.path.string(), put_back.error().message,
          kernel_error);
  policies_ = record.before.policies;
  revision_ = record.before.revision;
  schema_version_ = record.before.schema_version;
  last_applied_.reset();
  restore_held_state();
  unsettled_ = to_text(put_back.error());
  last_transaction_ = std::move(record);
  return {};
}

std::expected<PolicySnapshot, PolicyError> EbpfPolicyEngine::rollback(std::uint64_t revision) {
  if (!last_transaction_) {
    return engine_failure(PolicyErrorCode::rollback_failed,
                          "no transaction is available for rollback");
  }
  if (revision != last_transaction_->before.revision) {
    return engine_failure(PolicyErrorCode::rollback_failed,
                          "requested rollback revision is not available");
  }
  if (auto rolled = rollback_transaction(*last_transaction_, "explicit rollback", false); !rolled) {
    return std::unexpected(rolled.error());
  }
  return snapshot();
}

std::expected<void, PolicyError> EbpfPolicyEngine::verify(const PolicySnapshot& submitted) {
  if (submitted.revision != revision_) {
    return engine_failure(PolicyErrorCode::verification_failed,
                          fmt::format("snapshot revision {} is not the current revision {}",
                                      submitted.revision, revision_));
  }
  if (submitted.policies != policies_) {
    return engine_failure(PolicyErrorCode::verification_failed,
                          "snapshot policies differ from the current policies");
  }
  if (auto verified =
          verify_kernel_policy(*maps_, protected_macs_, submitted.policies, last_applied_);
      !verified) {
    return engine_failure(PolicyErrorCode::verification_failed, verified.error());
  }
  return {};
}

PolicyEngineHealth EbpfPolicyEngine::health() {
  PolicyEngineHealth out{interface_, {}, revision_, DataPlaneState::healthy};
  if (unsettled_) {
    out.data_plane = DataPlaneState::degraded;
    out.reasons.push_back("last policy transaction did not complete: " + *unsettled_);
  }
  if (unsynced_journal_) {
    out.data_plane = DataPlaneState::degraded;
    out.reasons.push_back("transaction journal is not synced to disk: " + *unsynced_journal_);
  }
  if (auto verified = verify_kernel_policy(*maps_, protected_macs_, policies_, last_applied_);
      !verified) {
    out.data_plane = DataPlaneState::degraded;
    if (verified.error().starts_with("kernel policy state mismatch")) {
      out.reasons.emplace_back(kMapsDifferReason);
    } else {
      out.reasons.push_back("kernel policy maps cannot be read: " + verified.error());
    }
  }
  return out;
}

}  // namespace mp::policy
