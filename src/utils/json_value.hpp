#pragma once

// The JSON value type by name only, for headers that pass values around without building or
// reading them; the code that does includes utils/strict_json.hpp (and with it the whole
// library, which is among the slowest headers to compile).
#include <nlohmann/json_fwd.hpp>

namespace mp::json {

// Key order is kept as written and as inserted: files and bodies depend on it.
using Value = nlohmann::ordered_json;

}  // namespace mp::json
