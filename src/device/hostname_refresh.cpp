/*
 * Fills the shared hostname map from the router's host hints on each refresh tick. The ubus reply
 * is parsed into (MAC, name) hints, which are then merged into `names` under the bindings' lock.
 * MACs named in the bindings file keep their manual names: the file is read again on each merge,
 * and its MACs are skipped. A failed command or a bad reply gives no hints instead of an error, so
 * that cycle changes nothing.
 */
#include "device/hostname_refresh.hpp"

#include <set>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "runtime/task_wait.hpp"
#include "utils/log.hpp"

namespace mp {
std::vector<HostHint> parse_host_hints(std::string_view reply) {
  std::vector<HostHint> hints;
  // Parsing without exceptions: malformed JSON yields a discarded value, and the list stays empty.
  const auto value = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return hints;
  // nlohmann's object keeps its members sorted by name, the order the hints are taken in.
  for (const auto& [key, member] : value.items()) {
    // Keys take the bindings file's MAC spellings. A key that is not a MAC, or a member without a
    // string "name", is skipped; a name made only of control characters is skipped too.
    const auto mac = parse_binding_mac(key);
    if (!mac || !member.is_object()) continue;
    const auto name = member.find("name");
    if (name == member.end() || !name->is_string()) continue;
    auto clean = without_control_characters(name->get_ref<const std::string&>());
    if (clean.empty()) continue;
    hints.emplace_back(*mac, std::move(clean));
  }
  return hints;
}

std::vector<HostHint> read_host_hints(const SystemAccess& system) {
  const auto reply = system.run({"ubus", "call", "luci-rpc", "getHostHints"});
  // A command that did not start or exited non-zero yields no hints, the same as an empty reply.
  if (!reply.started || reply.exit_code != 0) return {};
  return parse_host_hints(reply.stdout_text);
}

std::size_t merge_host_hints(HostnameBindings& bindings, const std::filesystem::path& data_dir,
                             const std::vector<HostHint>& hints) {
  std::lock_guard lock(bindings.mutex);
  std::set<MacAddress> manual;
  // When the file cannot be read, no MAC counts as manual and every hint is applied.
  if (auto pairs = load_hostname_bindings(data_dir)) {
    for (const auto& [mac, name] : *pairs) manual.insert(mac);
  }
  std::size_t updates = 0;
  for (const auto& [mac, name] : hints) {
    if (manual.contains(mac)) continue;
    // Only new MACs and changed names are counted. Example: hints "tv" and "pc", where "tv" is
    // already bound to the same name and "pc" is new, give 1.
    auto [it, inserted] = bindings.names.try_emplace(mac, name);
    if (!inserted) {
      if (it->second == name) continue;
      it->second = name;
    }
    ++updates;
  }
  if (updates > 0) {
    logging::get(logging::kCommand)->debug("Updated {} hostname bindings from ubus", updates);
  }
  return updates;
}

asio::awaitable<void> run_hostname_refresh_task(std::filesystem::path data_dir,
                                                std::shared_ptr<HostnameBindings> bindings,
                                                std::shared_ptr<ShutdownNotifier> notifier,
                                                std::shared_ptr<BlockingPool> pool,
                                                SystemAccess system) {
  const TaskWait wait(co_await asio::this_coro::executor, *notifier);
  IntervalSchedule ticks(std::chrono::steady_clock::now(), kHostnameRefreshPeriod,
                         MissedTicks::burst);
  for (;;) {
    const bool ticked = co_await wait.tick(ticks);
    if (!ticked) {
      logging::get(logging::kCommand)
          ->info("Hostname refresh task received shutdown signal, stopping...");
      co_return;
    }
    // Reading and merging run as one job on the blocking pool, since both the ubus call and the
    // file read block.
    co_await run_blocking(*pool, [&] {
      const auto hints = read_host_hints(system);
      merge_host_hints(*bindings, data_dir, hints);
    });
  }
}

}  // namespace mp
