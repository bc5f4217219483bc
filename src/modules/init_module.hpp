#pragma once

#include "modules/module_context.hpp"
#include "modules/module_kind.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace mp {

// The one-time start-up step of a module, run before its task: fills the context's stores from
// the data directory, creates what later writers expect and converts files of older versions.
// For traffic: the storage directories and default files, the legacy rate limits, the schedule,
// the rate-limit settings and the quota state, then, with --traffic-enable-storage, the hourly
// history with the devices and totals it gives. Errors stop start-up ("Module context type
// mismatch" for a context of another kind); a fault in the history is logged and skipped.
Result<void> init_module(ModuleKind kind, ModuleContext& context, const Clock& clock);

}  // namespace mp
