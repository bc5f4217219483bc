#pragma once

#include <memory>

#include "web/router.hpp"

namespace mp {

// What every connection task receives. Copying it is cheap: the router is shared, and the
// handlers inside it hold shared handles to the state they serve.
struct WebServerState {
  std::shared_ptr<const Router> router;
};

}  // namespace mp
