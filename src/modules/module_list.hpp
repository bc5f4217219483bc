#pragma once

#include <memory>
#include <vector>

namespace mp {

class Module;

// The enabled modules in the order traffic, dns, connection. Shared: a module lives as long
// as its task and its route handlers.
using ModuleList = std::vector<std::shared_ptr<Module>>;

}  // namespace mp
