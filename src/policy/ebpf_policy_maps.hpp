#pragma once

#include <memory>

#include "policy/policy_maps.hpp"

namespace mp {
class SharedEbpf;
class EbpfObject;
class CounterClaims;
}  // namespace mp

namespace mp::policy {

// The policy maps of the daemon's loaded data plane; holds a reference to it for its life.
// `claims` answers claim_counter_entries (none: the counter table is nobody's to keep).
std::unique_ptr<PolicyMaps> make_ebpf_policy_maps(std::shared_ptr<const SharedEbpf> ebpf,
                                                  std::shared_ptr<CounterClaims> claims);

// The policy maps of a loaded object the caller keeps alive (the data-plane tests' objects).
std::unique_ptr<PolicyMaps> make_object_policy_maps(const EbpfObject& object);

}  // namespace mp::policy
