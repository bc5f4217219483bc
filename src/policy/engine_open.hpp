#pragma once

// Start-up of the engine: choose the snapshot (policy file, else its backup, else empty), read
// the journal, undo an unfinished transaction, then rewrite and verify the kernel maps, all
// before anyone else can reach the engine.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "policy/policy_engine.hpp"
#include "utils/mac.hpp"

namespace mp::policy {

struct EngineOpenInputs {
  std::unique_ptr<PolicyMaps> maps;
  std::shared_ptr<PolicyFs> fs;
  std::filesystem::path data_dir;
  std::string interface;
  // All zero when the interface's address could not be read.
  MacAddress interface_mac{};
};

std::expected<std::unique_ptr<EbpfPolicyEngine>, PolicyError> open_policy_engine(
    EngineOpenInputs inputs);

}  // namespace mp::policy
