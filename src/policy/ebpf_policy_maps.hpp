#pragma once

#include <memory>

#include "policy/policy_maps.hpp"

namespace mp {
class SharedEbpf;
class EbpfObject;
}  // namespace mp

namespace mp::policy {

// The policy maps of the daemon's loaded data plane; holds a reference to it for its life.
std::unique_ptr<PolicyMaps> make_ebpf_policy_maps(std::shared_ptr<const SharedEbpf> ebpf);

// The policy maps of a loaded object the caller keeps alive (the data-plane tests' objects).
std::unique_ptr<PolicyMaps> make_object_policy_maps(const EbpfObject& object);

}  // namespace mp::policy
