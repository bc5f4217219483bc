#pragma once

// The policy engine's operations. Every call runs with the engine's lock held by its caller
// (PolicyEngineHandle), so operations never overlap and a plan never sees half an apply.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/journal.hpp"
#include "policy/kernel_policy_state.hpp"
#include "policy/policy_error.hpp"
#include "policy/policy_file.hpp"
#include "policy/policy_fs.hpp"
#include "policy/policy_maps.hpp"
#include "policy/policy_records.hpp"

namespace mp::policy {

enum class DataPlaneState : std::uint8_t {
  healthy = 0,
  degraded = 1,
  unavailable = 2,
  conflict = 3
};

// "healthy", "degraded", "unavailable", "conflict".
std::string_view to_text(DataPlaneState state);

struct PolicyEngineHealth {
  std::string interface;
  std::vector<std::string> reasons;
  std::uint64_t revision = 0;
  DataPlaneState data_plane = DataPlaneState::healthy;
};

class PolicyEngine {
 public:
  virtual ~PolicyEngine() = default;
  virtual PolicySnapshot snapshot() const = 0;
  virtual std::expected<PolicyPlan, PolicyError> plan(const PolicyMutationRequest& request) = 0;
  virtual std::expected<PolicySnapshot, PolicyError> apply(
      const PolicyPlan& plan, const PolicyMutationRequest& request) = 0;
  virtual std::expected<void, PolicyError> verify(const PolicySnapshot& snapshot) = 0;
  virtual std::expected<PolicySnapshot, PolicyError> rollback(std::uint64_t revision) = 0;
  virtual PolicyEngineHealth health() = 0;
};

// The reason text under which the kernel's read-back is reported by health.
inline constexpr std::string_view kMapsDifferReason =
    "kernel policy maps no longer match the last applied policy";

// What the engine is made of; open_policy_engine fills it.
struct EngineParts {
  std::unique_ptr<PolicyMaps> maps;
  std::shared_ptr<PolicyFs> fs;
  ProtectedMacs protected_macs;
  PolicyFilePaths policy_paths;
  JournalPaths journal_paths;
  PolicySnapshot current;
  std::string interface;
  std::optional<TransactionRecord> last_transaction;
  std::optional<KernelPolicyState> last_applied;
};

// The digest a committed idempotency key is kept with: SHA-256 of the compact JSON of the
// request with canonical MACs, its devices in MAC order.
std::string mutation_request_digest(const PolicyMutationRequest& request);

class EbpfPolicyEngine final : public PolicyEngine {
 public:
  explicit EbpfPolicyEngine(EngineParts parts);

  PolicySnapshot snapshot() const override;
  std::expected<PolicyPlan, PolicyError> plan(const PolicyMutationRequest& request) override;
  std::expected<PolicySnapshot, PolicyError> apply(const PolicyPlan& plan,
                                                   const PolicyMutationRequest& request) override;
  std::expected<void, PolicyError> verify(const PolicySnapshot& snapshot) override;
  std::expected<PolicySnapshot, PolicyError> rollback(std::uint64_t revision) override;
  PolicyEngineHealth health() override;

  const std::optional<TransactionRecord>& last_transaction() const { return last_transaction_; }

 private:
  // `touched`: whether the transaction may already have changed the kernel maps or the files;
  // only then does a rollback that cannot even journal its start leave the engine unsettled.
  // An explicit rollback (untouched) whose rolling_back record is in place stands once the
  // kernel holds the before snapshot, whatever file step fails next: every start finishes it.
  // One the kernel refuses puts the previous record back before it fails, and stands when it
  // cannot.
  std::expected<void, PolicyError> rollback_transaction(TransactionRecord record,
                                                        std::string reason, bool touched);
  // An explicit rollback whose kernel write failed after its rolling_back record was journaled.
  std::expected<void, PolicyError> undo_refused_rollback(TransactionRecord record,
                                                         const TransactionRecord& previous,
                                                         const std::string& kernel_error);
  std::expected<void, PolicyError> journal(const TransactionRecord& record);
  // Remembers why memory, kernel, file and journal may disagree until the next operation that
  // settles them (a commit or a completed rollback).
  template <typename T>
  T unsettled(T result);
  // Writes the snapshot the engine holds back into the kernel maps after a failure left another
  // state there, so that the data plane enforces what the engine reports; best effort.
  void restore_held_state();

  // The kernel state last written for the snapshot the engine holds (policies_): what verify and
  // health compare the maps with. A transaction's own write replaces it only when it commits.
  std::optional<KernelPolicyState> last_applied_;
  std::unique_ptr<PolicyMaps> maps_;
  std::shared_ptr<PolicyFs> fs_;
  ProtectedMacs protected_macs_;
  PolicyFilePaths policy_paths_;
  JournalPaths journal_paths_;
  std::vector<StoredDevicePolicy> policies_;
  std::uint64_t revision_ = 0;
  std::uint32_t schema_version_ = kPolicySchemaVersion;
  std::string interface_;
  std::optional<TransactionRecord> last_transaction_;
  // The record the journal file holds (the last one renamed into place), which can differ from
  // `last_transaction_` after a failed apply: the one to put back when a rollback is refused.
  std::optional<TransactionRecord> journaled_;
  std::optional<std::string> unsettled_;
  // Why the journal's last record, though renamed into place, may not survive a power loss (its
  // directory flush failed), until a later journal write reaches the disk whole.
  std::optional<std::string> unsynced_journal_;
};

}  // namespace mp::policy
