#include "ebpf/shared_ebpf.hpp"

namespace mp {

SharedEbpf::SharedEbpf(EbpfObject object, TcAttachment ingress, TcAttachment egress,
                       std::set<std::string, std::less<>> taken_maps)
    : object_(std::move(object)),
      ingress_(std::move(ingress)),
      egress_(std::move(egress)),
      taken_maps_(std::move(taken_maps)) {}

bool SharedEbpf::has_map(std::string_view name) const {
  return !taken_maps_.contains(name) && object_.map_info(name).has_value();
}

}  // namespace mp
