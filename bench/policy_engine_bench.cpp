// The policy engine's apply (kernel write, read-back, journal and policy file with their
// fsyncs) for 1, 100 and 1024 policies, plan validation of 1024 inputs, and the floor: the
// bare write-fsync-rename-directory-fsync sequence every apply must do. Kernel maps are the
// real ones when the data plane loads (run as root), the in-memory ones otherwise.
//
//   ./build/bench/bench_policy_engine_bench

#include <benchmark/benchmark.h>

#include <memory>

#include "ebpf/ebpf_object.hpp"
#include "policy/ebpf_policy_maps.hpp"
#include "policy/mutation.hpp"
#include "support/memory_policy_maps.hpp"
#include "support/policy_fixture.hpp"

namespace {

using namespace mp;

std::vector<policy::DevicePolicyInput> inputs(std::size_t count, std::uint64_t bits) {
  std::vector<policy::DevicePolicyInput> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(test::rate_input(test::device_mac(i), bits, bits));
  }
  return out;
}

// The file operations of one apply with nothing to say: five atomic replacements (three journal
// stages, the backup, the policy file) and four directory flushes.
void BM_FsyncFloor(benchmark::State& state) {
  test::TempDir dir;
  policy::SystemPolicyFs fs;
  const auto target = dir.path() / "file";
  const auto temp = dir.path() / "file.tmp";
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      auto handle = fs.open_for_write(temp);
      policy::FsHandle file(fs, *handle);
      benchmark::DoNotOptimize(fs.write_all(file.get(), "{}"));
      benchmark::DoNotOptimize(fs.sync(file.get()));
      benchmark::DoNotOptimize(fs.rename(temp, target));
      if (i != 3) benchmark::DoNotOptimize(fs.sync_directory(dir.path()));
    }
  }
}
BENCHMARK(BM_FsyncFloor)->Unit(benchmark::kMillisecond);

void BM_Apply(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  test::TempDir dir;
  test::MemoryMapsState memory;
  auto object = EbpfObject::open_and_load();
  std::unique_ptr<policy::PolicyMaps> maps =
      object ? policy::make_object_policy_maps(*object)
             : std::unique_ptr<policy::PolicyMaps>(new test::MemoryPolicyMaps(memory));
  state.SetLabel(object ? "kernel maps" : "in-memory maps");
  auto engine = policy::open_policy_engine(policy::EngineOpenInputs{
      .maps = std::move(maps),
      .fs = std::make_shared<policy::SystemPolicyFs>(),
      .data_dir = dir.path(),
      .interface = "bench",
      .interface_mac = test::kRouterMac,
  });
  if (!engine) {
    state.SkipWithError(engine.error().message.c_str());
    return;
  }
  const auto slow = inputs(count, 8000);
  const auto fast = inputs(count, 16000);
  std::uint64_t revision = 0;
  for (auto _ : state) {
    const auto request =
        test::mutation(revision, "bench-" + std::to_string(revision), revision % 2 ? slow : fast);
    auto applied = test::plan_and_apply(**engine, request);
    if (!applied) {
      state.SkipWithError(applied.error().message.c_str());
      return;
    }
    revision = applied->revision;
  }
}
BENCHMARK(BM_Apply)->Arg(1)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_PlanValidation1024(benchmark::State& state) {
  const auto request = test::mutation(0, "bench", inputs(1024, 8000));
  for (auto _ : state) {
    auto desired = policy::build_desired_snapshot({}, 0, request);
    benchmark::DoNotOptimize(desired);
  }
}
BENCHMARK(BM_PlanValidation1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
