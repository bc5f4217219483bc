/*
 * Builds and tears down per-test network namespaces by running the ip command. create() takes a
 * per-process index, deletes namespaces left by dead processes or by earlier holders of this pid,
 * derives names and 10.x addresses from the pid and index, then adds the namespace and the veth
 * pair. delete_pair() records the MACs and the WAN address so that recreate_pair() can rebuild the
 * pair the same way. The ping helpers parse ping's summary line, and socket_in_ns enters the
 * namespace on a throwaway thread.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "support/eventually.hpp"

namespace mp::test {
namespace {

constexpr const char* kNsPrefix = "mpt";

// Networks made by this process so far; selects the /28 inside the process's /24.
int next_network_index() {
  // Shared by all threads of the process. An index is consumed even when create() then fails, so
  // the limit of 15 counts calls, not live networks.
  static std::atomic<int> index{0};
  return index.fetch_add(1);
}

bool process_alive(long pid) {
  // EPERM means the process exists but cannot be signalled by us, so it counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes namespaces and host links named after a test process that no longer runs, and
// those named after this process from `first_unused` on: pids are reused, so an earlier
// process with our pid may have crashed and left them, and we have not made them yet.
void remove_leftovers(int first_unused) {
  const auto list = run_command({"ip", "netns", "list"});
  std::istringstream lines(list.stdout_text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto name = line.substr(0, line.find(' '));
    // Only names of the form "mpt<pid>x<index>" are touched; anything else, or anything that fails
    // to parse, is left alone.
    if (name.rfind(kNsPrefix, 0) != 0) continue;
    const auto x = name.find('x');
    if (x == std::string::npos) continue;
    long pid = 0;
    int index = 0;
    try {
      // Skips the three-character prefix: "mpt4321x2" gives pid 4321 and index 2.
      pid = std::stol(name.substr(3, x - 3));
      index = std::stoi(name.substr(x + 1));
    } catch (...) {
      continue;
    }
    const bool ours = pid == ::getpid();
    // Keeps this process's networks below first_unused, which are in use, and every network of a
    // process still running.
    if (pid <= 0 || (ours && index < first_unused) || (!ours && process_alive(pid))) continue;
    run_command({"ip", "netns", "del", name});
    // The host-side link carries the same tag after "mph", as create() names it.
    run_command({"ip", "link", "del", "mph" + name.substr(3)});
  }
}

MacAddress read_mac(const std::string& text) {
  auto trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.pop_back();
  // Unparseable text yields a default MacAddress rather than an error.
  return parse_mac_address(trimmed).value_or(MacAddress{});
}

}  // namespace

bool running_as_root() {
  return ::geteuid() == 0;
}

Result<CommandOutput> run_checked(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) {
  auto out = run_command(argv, timeout);
  // Covers a command that never started as well as a non-zero exit, and puts both outputs in the
  // message.
  if (!out.started || out.exit_code != 0) {
    std::string joined;
    for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
    return fail(fmt::format("`{}` failed (exit {}): {}{}", joined, out.exit_code, out.stdout_text,
                            out.stderr_text));
  }
  return out;
}

Result<TestNetwork> TestNetwork::create() {
  const long pid = ::getpid();
  const int index = next_network_index();
  // Index 15 would be the /28 starting at .240, which holds the WAN addresses .241+index, so only
  // 0 to 14 are allowed.
  if (index >= 15) return fail("too many test networks in one process");
  remove_leftovers(index);

  TestNetwork net;
  const auto tag = fmt::format("{}x{}", pid, index);
  net.ns_ = kNsPrefix + tag;
  net.host_if_ = "mph" + tag;
  net.ns_if_ = "mpn" + tag;
  // 10.a.b.0/24 per process (from the pid), one /28 per network inside it. Two test processes
  // alive at once share a /24 only when their pids are a multiple of 32768 apart.
  const int a = 100 + static_cast<int>((pid >> 8) % 128);
  // For pid 70000: (70000>>8)%128 = 273%128 = 17, so a = 117, and 70000&0xff gives b = 112.
  const int b = static_cast<int>(pid & 0xff);
  net.host_ip_ = fmt::format("10.{}.{}.{}", a, b, index * 16 + 1);
  net.ns_ip_ = fmt::format("10.{}.{}.{}", a, b, index * 16 + 2);
  net.wan_ip_ = fmt::format("10.{}.{}.{}", a, b, 241 + index);

  if (auto r = run_checked({"ip", "netns", "add", net.ns_}); !r) return std::unexpected(r.error());
  // Set as soon as the namespace exists, so if add_pair fails the destructor still removes the
  // namespace and any half-made link.
  net.owned_ = true;
  if (auto r = net.add_pair({}, {}); !r) return std::unexpected(r.error());
  return net;
}

Result<void> TestNetwork::add_pair(const std::vector<std::string>& host_mac,
                                   const std::vector<std::string>& ns_mac) {
  const auto prefix = fmt::format("/{}", kPrefixLen);
  std::vector<std::string> add = {"ip", "link", "add", host_if_};
  add.insert(add.end(), host_mac.begin(), host_mac.end());
  // Each MAC argument is either empty or {"address", mac}, placed after its own link name so ip
  // applies it to that side.
  add.insert(add.end(), {"type", "veth", "peer", "name", ns_if_});
  add.insert(add.end(), ns_mac.begin(), ns_mac.end());
  add.insert(add.end(), {"netns", ns_});
  // The peer is created inside the namespace, so the later steps address it with -n; links must
  // exist before addresses are added and before they are set up.
  const std::vector<std::vector<std::string>> steps = {
      add,
      {"ip", "addr", "add", host_ip_ + prefix, "dev", host_if_},
      {"ip", "link", "set", host_if_, "up"},
      {"ip", "-n", ns_, "addr", "add", ns_ip_ + prefix, "dev", ns_if_},
      {"ip", "-n", ns_, "link", "set", ns_if_, "up"},
      {"ip", "-n", ns_, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (auto r = run_checked(step); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<void> TestNetwork::delete_pair() {
  // The MACs and the WAN address are read before the delete, since they live on the links about to
  // go.
  deleted_host_mac_ = format_mac(host_mac());
  deleted_ns_mac_ = format_mac(ns_mac());
  auto addresses = run_checked({"ip", "-4", "-o", "addr", "show", "dev", host_if_});
  if (!addresses) return std::unexpected(addresses.error());
  deleted_had_wan_ = addresses->stdout_text.find(" " + wan_ip_ + "/") != std::string::npos;
  if (auto r = run_checked({"ip", "link", "del", host_if_}); !r) return std::unexpected(r.error());
  return {};
}

Result<void> TestNetwork::recreate_pair() {
  // The saved MACs go back on the new links; add_wan_address re-adds both the host address and the
  // namespace route.
  if (auto r = add_pair({"address", deleted_host_mac_}, {"address", deleted_ns_mac_}); !r) {
    return r;
  }
  if (deleted_had_wan_) {
    if (auto r = add_wan_address(); !r) return std::unexpected(r.error());
  }
  return {};
}

// owned_ is exchanged to false, so the moved-from object's destructor deletes nothing.
TestNetwork::TestNetwork(TestNetwork&& other) noexcept
    : ns_(std::move(other.ns_)),
      host_if_(std::move(other.host_if_)),
      ns_if_(std::move(other.ns_if_)),
      host_ip_(std::move(other.host_ip_)),
      ns_ip_(std::move(other.ns_ip_)),
      wan_ip_(std::move(other.wan_ip_)),
      deleted_host_mac_(std::move(other.deleted_host_mac_)),
      deleted_ns_mac_(std::move(other.deleted_ns_mac_)),
      deleted_had_wan_(other.deleted_had_wan_),
      owned_(std::exchange(other.owned_, false)) {}

TestNetwork::~TestNetwork() {
  // A moved-from network, or one whose namespace was never added, owns nothing.
  if (!owned_) return;
  // Results are ignored, since a destructor cannot report them.
  run_command({"ip", "netns", "del", ns_});
  // Deleting the namespace takes the peer and with it the pair; this catches a half-built one.
  run_command({"ip", "link", "del", host_if_});
}

MacAddress TestNetwork::host_mac() const {
  // Read from the host's sysfs; ns_mac reads through exec instead, where the namespace's own
  // devices are shown.
  std::ifstream in("/sys/class/net/" + host_if_ + "/address");
  std::stringstream text;
  text << in.rdbuf();
  return read_mac(text.str());
}

MacAddress TestNetwork::ns_mac() const {
  return read_mac(exec({"cat", "/sys/class/net/" + ns_if_ + "/address"}).stdout_text);
}

CommandOutput TestNetwork::exec(std::vector<std::string> argv,
                                std::chrono::milliseconds timeout) const {
  // {"cat", "x"} becomes {"ip", "netns", "exec", ns, "cat", "x"}.
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
  return run_command(argv, timeout);
}

namespace {

// Runs ping in `net`'s namespace, waiting `reply_wait` for a reply when none has come, and reads
// its summary line: a run without replies (exit 1) is no failure here, a run without a summary
// (an address it cannot send from) is.
Result<PingSummary> run_ping(const TestNetwork& net, int count, const char* reply_wait,
                             const PingOptions& options) {
  // -q prints only the summary, -i 0.05 sends every 50 ms, and -W is the wait for a reply in
  // seconds.
  std::vector<std::string> argv = {
      "ping", "-q", "-n",       "-c", std::to_string(count),          "-i",
      "0.05", "-W", reply_wait, "-s", std::to_string(options.payload)};
  if (!options.from.empty()) argv.insert(argv.end(), {"-I", options.from});
  argv.push_back(options.to.empty() ? net.host_ip() : options.to);
  const auto out = net.exec(argv, std::chrono::seconds(30));
  PingSummary summary;
  const auto line = out.stdout_text.find(" packets transmitted, ");
  // Searches back from the match to the start of its line, so sscanf begins at "N packets
  // transmitted".
  const auto start = out.stdout_text.rfind('\n', line);
  if (line == std::string::npos ||
      std::sscanf(out.stdout_text.c_str() + (start == std::string::npos ? 0 : start + 1),
                  "%d packets transmitted, %d received", &summary.transmitted,
                  &summary.received) != 2) {
    return fail(fmt::format("ping in {} failed (exit {}): {}{}", net.ns(), out.exit_code,
                            out.stdout_text, out.stderr_text));
  }
  return summary;
}

}  // namespace

Result<PingSummary> TestNetwork::ping(int count, const PingOptions& options) const {
  // Waits up to 2 s for a reply.
  return run_ping(*this, count, "2", options);
}

Result<PingSummary> TestNetwork::ping_until_answered(const PingOptions& options) const {
  PingSummary total;
  Result<PingSummary> last = fail("no ping ran");
  // eventually's own timeout bounds how many one-request tries run; each waits 1 s for its reply.
  eventually([&] {
    last = run_ping(*this, 1, "1", options);
    if (!last) return true;  // another try would fail the same way
    total.transmitted += last->transmitted;
    total.received += last->received;
    return total.received > 0;
  });
  // A ping that could not run is reported in place of the counts gathered so far.
  if (!last) return last;
  if (total.received == 0) {
    return fail(fmt::format("no ping from {} was answered by {} in {} tries", ns_,
                            options.to.empty() ? host_ip_ : options.to, total.transmitted));
  }
  return total;
}

Result<std::string> TestNetwork::add_wan_address() const {
  // The /32 route in the namespace sends WAN traffic via host_ip_ instead of treating it as
  // on-link.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "addr", "add", wan_ip_ + "/32", "dev", host_if_},
      {"ip", "-n", ns_, "route", "add", wan_ip_ + "/32", "via", host_ip_},
  };
  for (const auto& step : steps) {
    if (auto r = run_checked(step); !r) return std::unexpected(r.error());
  }
  return wan_ip_;
}

Result<OwnedFd> TestNetwork::socket_in_ns(int type, int family) const {
  // setns moves only the calling thread, so the socket is made on a thread of its own.
  int made = -1;
  int error = 0;
  // setns changes only this short-lived thread, so the caller stays in its own namespace; join()
  // makes made and error safe to read afterwards.
  std::thread([&] {
    const int ns_fd = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) {
      error = errno;
      return;
    }
    if (::setns(ns_fd, CLONE_NEWNET) == 0) {
      made = ::socket(family, type | SOCK_CLOEXEC, 0);
    }
    // If setns failed, made is still -1 and errno is the one setns set.
    if (made < 0) error = errno;
    ::close(ns_fd);
  }).join();
  if (made < 0) return std::unexpected(os_error("socket in namespace " + ns_, error));
  return OwnedFd(made);
}

}  // namespace mp::test
