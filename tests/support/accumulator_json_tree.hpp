#pragma once

// accumulator.json as it was written before its text was built directly: the snapshot as a JSON
// tree, dumped by the JSON library in its two-space pretty form. The golden reference the
// written bytes must match, and the old way of saving that the benchmarks compare against.

#include <string>

#include "modules/traffic/files/accumulator_file.hpp"
#include "utils/json_value.hpp"

namespace mp::test {

json::Value accumulator_json_tree(const DeviceStatsAccumulator& accumulator);

std::string accumulator_snapshot_through_json_tree(const AccumulatorSnapshot& snapshot);

}  // namespace mp::test
