// The real binary against a table of command lines: exit status, stdout and stderr.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "utils/child_process.hpp"

namespace mp {
namespace {

// What one run of the binary must produce. Each text that is given is compared as a whole. An
// absent text (std::nullopt) skips that stream. An empty text demands that the stream stay empty,
// as the help and version rows do for stderr.
struct Expect {
  // Lets each table row give three or four braced values. Rows that leave out stderr_lines get an
  // empty list, so check does no ordered search for them.
  Expect(int status, std::optional<std::string> stdout_text, std::optional<std::string> stderr_text,
         std::vector<std::string> stderr_lines = {})
      : status(status),
        stdout_text(std::move(stdout_text)),
        stderr_text(std::move(stderr_text)),
        stderr_lines(std::move(stderr_lines)) {}
  // Compared with the child's exit code. The rows use 0 for help and version, 2 for refusals in
  // argument parsing, and 1 for values the parser accepted but the startup checks turned down.
  int status;
  std::optional<std::string> stdout_text;  // exact, when given
  std::optional<std::string> stderr_text;  // exact, when given
  // Each entry must end where a line of stderr ends. Each match must come after the previous
  // match, but other lines may lie between them.
  std::vector<std::string> stderr_lines;   // lines that must appear in this order
};

// Builds argv with the given path as argv[0], so a run through a renamed link is started under
// that name. The 30 second bound keeps a daemon that never exits from hanging the test.
CommandOutput run_daemon(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, std::chrono::seconds(30));
}

// Compares one finished run against an Expect, reporting every mismatch instead of stopping at the
// first.
void check(const CommandOutput& out, const Expect& expect) {
  // If the process could not be started, the remaining comparisons would only add noise, so this
  // ASSERT returns from check at once.
  ASSERT_TRUE(out.started);
  // Streams the child's stderr into the failure message, so a wrong status shows what the binary
  // said.
  EXPECT_EQ(out.exit_code, expect.status) << out.stderr_text;
  if (expect.stdout_text) {
    EXPECT_EQ(out.stdout_text, *expect.stdout_text);
  }
  if (expect.stderr_text) {
    EXPECT_EQ(out.stderr_text, *expect.stderr_text);
  }
  // Position in stderr from which the next expected line is searched. Moving it forward after each
  // hit is what enforces the order. With lines A then B, a B that appears only before A is
  // reported as missing.
  std::size_t from = 0;
  for (const auto& line : expect.stderr_lines) {
    // The appended newline makes the expected text match only where a line ends. So "Log level:
    // Info" does not match inside "Log level: Info extra".
    const auto at = out.stderr_text.find(line + "\n", from);
    EXPECT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << out.stderr_text;
    // On a miss, from stays where it was. Later lines are then still searched from the last hit,
    // and each missing line is reported on its own.
    if (at != std::string::npos) from = at + line.size();
  }
  // stderr is a pipe here: no colour codes.
  EXPECT_EQ(out.stderr_text.find('\x1b'), std::string::npos);
}

// Builds the parser's refusal text: "error: " and the description, a blank line, the usage line
// naming the program, a blank line, and the hint. For example, usage_error("x") gives "error:
// x\n\nUsage: marrowtide-pellmoray [OPTIONS] --iface <IFACE>\n\nFor more information, try
// '--help'.\n". The renamed-link test passes its own program name.
std::string usage_error(const std::string& description,
                        const std::string& program = "marrowtide-pellmoray") {
  return "error: " + description + "\n\nUsage: " + program +
         " [OPTIONS] --iface <IFACE>\n\nFor more information, try '--help'.\n";
}

// Startup check failures use a capitalised "Error: " and a single line, unlike the usage text from
// the parser.
std::string startup_error(const std::string& message) {
  return "Error: " + message + "\n";
}

// Has no trailing newline. Rows that expect an exact stderr append "\n" themselves. The report row
// lists it in stderr_lines, where check supplies the newline.
constexpr const char* kNoModules =
    "Error: No monitoring modules enabled. At least one module must be enabled: "
    "--enable-traffic, --enable-dns, or --enable-connection";

// The full --help text, compared byte for byte with stdout.
std::string expected_help() {
  struct Entry {
    const char* head;
    const char* help;
  };
  // Each head is the option column exactly as printed, with its leading spaces. Each help is the
  // description that follows it on its own line.
  const Entry entries[] = {
      {"      --iface <IFACE>", "Network interface to monitor (required)"},
      {"      --port <PORT>", "Local control server listening port [default: 8765]"},
      {"      --data-dir <DATA_DIR>",
       "Data directory (ring files and rate limit configurations will be stored here) "
       "[default: /usr/share/marrowtide-pellmoray]"},
      {"      --log-level <LOG_LEVEL>",
       "Log level: trace, debug, info, warn, error (default: info). Web and DNS logs are always "
       "at DEBUG level. [default: info]"},
      {"      --tc-order <TC_ORDER>",
       "TC order: first, default, last, before, after [default: default]"},
      {"      --tc-backend <TC_BACKEND>",
       "TC attach backend: auto, tcx, netlink (default: auto) [default: auto]"},
      {"      --netlink-priority <NETLINK_PRIORITY>",
       "Netlink priority (0..65535, 0 means default). Only used when netlink backend is active"},
      {"      --tcx-anchor-ingress-id <TCX_ANCHOR_INGRESS_ID>",
       "TCX ingress anchor program id. Used when tc-order is before/after"},
      {"      --tcx-anchor-egress-id <TCX_ANCHOR_EGRESS_ID>",
       "TCX egress anchor program id. Used when tc-order is before/after"},
      {"      --enable-traffic", "Enable traffic monitoring module"},
      {"      --traffic-realtime-window <TRAFFIC_REALTIME_WINDOW>",
       "Realtime traffic window , Retention duration (seconds). [default: 600]"},
      {"      --traffic-flush-interval <TRAFFIC_FLUSH_INTERVAL>",
       "Traffic data checkpoint interval (seconds), how often to save accumulator checkpoints "
       "to disk. Long-term hourly data is saved immediately at each hour boundary. "
       "[default: 600]"},
      {"      --traffic-enable-storage",
       "Enable traffic history data persistence to disk (disabled by default, data only stored "
       "in memory)"},
      {"      --traffic-export-url <TRAFFIC_EXPORT_URL>",
       "Export traffic device list to a remote HTTP endpoint (POST JSON once per second). "
       "Empty = disabled. [default: ]"},
      {"      --traffic-event-url <TRAFFIC_EVENT_URL>",
       "Export device online/offline events to a remote HTTP endpoint (POST JSON on state "
       "change). Empty = disabled. [default: ]"},
      {"      --traffic-additional-subnets <TRAFFIC_ADDITIONAL_SUBNETS>",
       "Additional local subnets (comma-separated CIDR notation, e.g. "
       "'192.168.2.0/24,10.0.0.0/8'). Empty = only interface subnet. [default: ]"},
      {"      --traffic-exclude-iface-device",
       "Exclude iface interface device (router) from traffic statistics"},
      {"      --traffic-neighbor-flush-enable",
       "Enable periodic neighbor table flush (ip neigh flush). Only takes effect when traffic "
       "module is enabled. Flushing affects all programs using the interface."},
      {"      --traffic-neighbor-flush-interval <TRAFFIC_NEIGHBOR_FLUSH_INTERVAL>",
       "Traffic neighbor flush interval in seconds (default: 600). Only used when "
       "traffic-neighbor-flush-enable is true. [default: 600]"},
      {"      --enable-dns", "Enable DNS monitoring module"},
      {"      --dns-max-records <DNS_MAX_RECORDS>",
       "Maximum number of DNS records to keep in memory (default: 10000) [default: 10000]"},
      {"      --dns-enable-storage", "Enable DNS persistent storage (default: false)"},
      {"      --dns-flush-interval <DNS_FLUSH_INTERVAL>",
       "DNS storage flush interval in seconds (default: 900 = 15 minutes) [default: 900]"},
      {"      --enable-connection", "Enable connection statistics monitoring module"},
      {"  -h, --help", "Print help"},
      {"  -V, --version", "Print version"},
  };
  // Title line, usage line and the "Options:" header come before the option entries.
  std::string help =
      "Marrowtide network policy execution engine for OpenWrt\n\n"
      "Usage: marrowtide-pellmoray [OPTIONS] --iface <IFACE>\n\nOptions:\n";
  for (const auto& entry : entries) {
    // Each option takes two lines. For example, {"  -h, --help", "Print help"} becomes "  -h,
    // --help\n          Print help\n", with the description indented by ten spaces.
    help += std::string(entry.head) + "\n          " + entry.help + "\n";
  }
  return help;
}

// Runs the binary once per row, each as a fresh process. A failing row does not stop the rows
// after it.
TEST(CommandLine, ExitsWithTheStatusAndTextsOfEachCase) {
  // Exact stdout of both version rows. The same version text also appears in the report line
  // checked by the valid-settings row.
  const std::string version = "marrowtide-pellmoray 0.2.0-test20260928\n";
  // A data directory that the test never creates. Rows that pass it expect the warning that it
  // does not exist, followed by the exit for having no module enabled.
  const std::string missing = "/nonexistent/mp-command-line-test";
  // One case: a name for the trace, the arguments after argv[0], and the expected outcome.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Expect expect;
  };
  // Status 0 rows expect their text on stdout and nothing on stderr. Status 2 rows expect empty
  // stdout and a usage error. Status 1 rows expect a single startup error, or for the report rows
  // the report lines. The warn-level row expects the root recommendation only when geteuid() is
  // not 0. The report row passes std::nullopt for stderr, so only the ordered lines are checked.
  const Row rows[] = {
      {"help", {"--help"}, {0, expected_help(), ""}},
      {"short help wins over a missing --iface", {"-h"}, {0, expected_help(), ""}},
      {"version", {"--version"}, {0, version, ""}},
      {"short version", {"--iface", "lo", "-V"}, {0, version, ""}},
      {"no arguments",
       {},
       {2, "",
        usage_error("the following required arguments were not provided:\n  --iface <IFACE>")}},
      {"hexadecimal port",
       {"--iface", "lo", "--port", "0x10"},
       {2, "",
        usage_error("invalid value '0x10' for '--port <PORT>': invalid digit found in string")}},
      {"port above u16",
       {"--iface", "lo", "--port=65536"},
       {2, "",
        usage_error(
            "invalid value '65536' for '--port <PORT>': number too large to fit in target type")}},
      {"port not a number",
       {"--iface", "lo", "--port", "abc"},
       {2, "",
        usage_error("invalid value 'abc' for '--port <PORT>': invalid digit found in string")}},
      {"negative record limit",
       {"--iface", "lo", "--dns-max-records=-1"},
       {2, "",
        usage_error("invalid value '-1' for '--dns-max-records <DNS_MAX_RECORDS>': invalid digit "
                    "found in string")}},
      {"negative record limit as a separate argument",
       {"--iface", "lo", "--dns-max-records", "-1"},
       {2, "",
        usage_error("invalid value '-1' for '--dns-max-records <DNS_MAX_RECORDS>': invalid digit "
                    "found in string")}},
      {"anchor id above u32",
       {"--iface", "lo", "--tcx-anchor-ingress-id", "4294967296"},
       {2, "",
        usage_error("invalid value '4294967296' for '--tcx-anchor-ingress-id "
                    "<TCX_ANCHOR_INGRESS_ID>': number too large to fit in target type")}},
      {"window above u32",
       {"--iface", "lo", "--traffic-realtime-window", "4294967296"},
       {2, "",
        usage_error("invalid value '4294967296' for '--traffic-realtime-window "
                    "<TRAFFIC_REALTIME_WINDOW>': number too large to fit in target type")}},
      {"unknown option",
       {"--iface", "lo", "--bogus"},
       {2, "", usage_error("unexpected argument '--bogus' found")}},
      {"missing value",
       {"--iface", "lo", "--port"},
       {2, "", usage_error("a value is required for '--port <PORT>' but none was supplied")}},
      {"flag with a value",
       {"--iface", "lo", "--enable-dns=no"},
       {2, "", usage_error("the flag '--enable-dns' takes no value")}},
      // An empty value after "=" is the empty text; it never takes the next argument.
      {"empty interface after = before a flag",
       {"--iface=", "--enable-traffic"},
       {1, "", startup_error("Network interface '' does not exist")}},
      {"empty value after = in the middle of the line",
       {"--iface", "lo", "--log-level=", "--enable-dns"},
       {1, "",
        startup_error("Invalid log level: . Valid values: trace, debug, info, warn, error")}},
      {"empty value after = at the end of the line",
       {"--iface", "lo", "--enable-traffic", "--traffic-realtime-window", "0",
        "--traffic-additional-subnets="},
       {1, "", startup_error("traffic_realtime_window must be greater than 0")}},
      {"empty number after =",
       {"--iface", "lo", "--port=", "8080"},
       {2, "",
        usage_error("invalid value '' for '--port <PORT>': cannot parse integer from empty "
                    "string")}},
      {"empty value after = for a flag",
       {"--iface", "lo", "--enable-dns=", "--enable-traffic"},
       {2, "", usage_error("the flag '--enable-dns' takes no value")}},
      // One of our own options where a value belongs means the value is missing.
      {"value option followed by a flag",
       {"--iface", "--enable-traffic"},
       {2, "", usage_error("a value is required for '--iface <IFACE>' but none was supplied")}},
      {"value option followed by a value option",
       {"--enable-traffic", "--data-dir", "--enable-dns"},
       {2, "",
        usage_error("a value is required for '--data-dir <DATA_DIR>' but none was supplied")}},
      {"url followed by a flag",
       {"--iface", "lo", "--traffic-export-url", "--enable-connection"},
       {2, "",
        usage_error("a value is required for '--traffic-export-url <TRAFFIC_EXPORT_URL>' but "
                    "none was supplied")}},
      {"value option followed by an option with its value",
       {"--iface", "lo", "--data-dir", "--port=8080", "--enable-dns"},
       {2, "",
        usage_error("a value is required for '--data-dir <DATA_DIR>' but none was supplied")}},
      {"value option followed by short help",
       {"--iface", "-h"},
       {2, "", usage_error("a value is required for '--iface <IFACE>' but none was supplied")}},
      // A word that begins with "--" is never a value of the option before it: a mistyped
      // option must not become a directory, an interface or a URL. With "=" it is the value.
      {"value option followed by a mistyped option",
       {"--iface", "mp-nosuch0", "--data-dir", "--traffic-enable-storag", "--enable-traffic"},
       {2, "",
        usage_error("a value is required for '--data-dir <DATA_DIR>' but none was supplied")}},
      {"value option followed by a dashed word that names no option",
       {"--iface", "lo", "--log-level", "--verbose"},
       {2, "",
        usage_error("a value is required for '--log-level <LOG_LEVEL>' but none was supplied")}},
      {"value option followed by the end of the options",
       {"--iface", "--"},
       {2, "", usage_error("a value is required for '--iface <IFACE>' but none was supplied")}},
      {"number option followed by a dashed word",
       {"--iface", "lo", "--port", "--8080"},
       {2, "", usage_error("a value is required for '--port <PORT>' but none was supplied")}},
      {"a dashed value given with = is the value",
       {"--iface", "lo", "--log-level=--verbose"},
       {1, "",
        startup_error(
            "Invalid log level: --verbose. Valid values: trace, debug, info, warn, error")}},
      {"a dashed interface given with =",
       {"--iface=--", "--enable-traffic"},
       {1, "", startup_error("Network interface '--' does not exist")}},
      // Help and version are flags: a value after "=" is refused for both, empty or not.
      {"version with a value",
       {"--version=1"},
       {2, "", usage_error("the flag '--version' takes no value")}},
      {"help with an empty value",
       {"--help="},
       {2, "", usage_error("the flag '--help' takes no value")}},
      {"flag with a value the parser would read as true",
       {"--iface", "lo", "--enable-dns=true"},
       {2, "", usage_error("the flag '--enable-dns' takes no value")}},
      {"an = argument after -- is no option",
       {"--iface", "lo", "--", "--port="},
       {2, "", usage_error("unexpected argument '--port=' found")}},
      {"interface that does not exist",
       {"--iface", "mp-nosuch0"},
       {1, "", startup_error("Network interface 'mp-nosuch0' does not exist")}},
      {"port zero passes the parser, not validation",
       {"--iface", "lo", "--port", "0"},
       {1, "", startup_error("Port number cannot be 0")}},
      {"tc order",
       {"--iface", "lo", "--tc-order", "Middle"},
       {1, "",
        startup_error("Invalid tc-order: Middle. Valid: first, default, last, before, after")}},
      {"tc backend",
       {"--iface", "lo", "--tc-backend", "xdp"},
       {1, "", startup_error("Invalid tc-backend: xdp. Valid: auto, tcx, netlink")}},
      {"netlink priority with tcx",
       {"--iface", "lo", "--tc-backend", "tcx", "--netlink-priority", "0"},
       {1, "", startup_error("--netlink-priority cannot be used with --tc-backend=tcx")}},
      {"anchor with a positional order, modules off",
       {"--iface", "lo", "--tc-order", "first", "--tcx-anchor-ingress-id", "7"},
       {1, "",
        startup_error("--tcx-anchor-ingress-id and --tcx-anchor-egress-id can only be used when "
                      "--tc-order is before/after")}},
      {"anchored order without an anchor",
       {"--iface", "lo", "--tc-order", "before"},
       {1, "",
        startup_error("anchor program id is required when --tc-order is before/after; use "
                      "--tcx-anchor-ingress-id/--tcx-anchor-egress-id")}},
      {"anchored order with netlink",
       {"--iface", "lo", "--tc-order", "BEFORE", "--tcx-anchor-egress-id", "7", "--tc-backend",
        "NetLink"},
       {1, "", startup_error("--tc-order=before/after is only supported with tcx backend")}},
      {"realtime window zero",
       {"--iface", "lo", "--enable-traffic", "--traffic-realtime-window", "0"},
       {1, "", startup_error("traffic_realtime_window must be greater than 0")}},
      {"flush interval zero",
       {"--iface", "lo", "--enable-traffic", "--traffic-flush-interval", "0"},
       {1, "", startup_error("traffic_flush_interval must be greater than 0")}},
      {"bad additional subnet",
       {"--iface", "lo", "--enable-traffic", "--traffic-additional-subnets",
        " 10.0.0.0/8 , ,10.0.0.0/33"},
       {1, "",
        startup_error(
            "Invalid subnet CIDR '10.0.0.0/33': Prefix length must be between 0 and 32")}},
      {"neighbour flush interval zero",
       {"--iface", "lo", "--enable-traffic", "--traffic-neighbor-flush-enable",
        "--traffic-neighbor-flush-interval", "0"},
       {1, "",
        startup_error("traffic_neighbor_flush_interval must be greater than 0 when "
                      "traffic_neighbor_flush_enable is true")}},
      {"dns flush interval zero with storage",
       {"--iface", "lo", "--enable-dns", "--dns-enable-storage", "--dns-flush-interval", "0"},
       {1, "",
        startup_error("dns_flush_interval must be greater than 0 when dns_enable_storage is "
                      "true")}},
      {"log level",
       {"--iface", "lo", "--log-level", "verbose"},
       {1, "",
        startup_error(
            "Invalid log level: verbose. Valid values: trace, debug, info, warn, error")}},
      {"valid settings reach the report, then stop without a module",
       {"--iface", "lo", "--data-dir", missing, "--tc-order", "BEFORE", "--tcx-anchor-egress-id",
        "7", "--traffic-realtime-window", "0", "--log-level", "Info"},
       {1,
        "",
        std::nullopt,
        {"[INFO  marrowtide_pellmoray::system] marrowtide-pellmoray v0.2.0-test20260928 started",
         "[INFO  marrowtide_pellmoray::system] OS: linux",
         "[INFO  marrowtide_pellmoray::system] Listening port: 8765",
         "[INFO  marrowtide_pellmoray::system] Data directory: " + missing,
         "[INFO  marrowtide_pellmoray::system] Log level: Info",
         "[INFO  marrowtide_pellmoray::system] Retention seconds: 0",
         "[INFO  marrowtide_pellmoray::system] Interface: lo (IP: 127.0.0.1, Mask: 255.0.0.0)",
         "[INFO  marrowtide_pellmoray::system] Enabled monitoring modules: None",
         "[WARN  marrowtide_pellmoray::system] Data directory does not exist and will be created "
         "during runtime: " +
             missing,
         kNoModules}}},
      {"warn threshold shows only the warnings",
       {"--iface", "lo", "--data-dir", missing, "--log-level", "WARN"},
       {1, "",
        std::string(::geteuid() == 0 ? ""
                                     : "[WARN  marrowtide_pellmoray::system] It is recommended to "
                                       "run as root to enable eBPF capabilities\n") +
            "[WARN  marrowtide_pellmoray::system] Data directory does not exist and will be "
            "created during runtime: " +
            missing + "\n" + kNoModules + "\n"}},
      {"error threshold shows no report",
       {"--iface", "lo", "--data-dir", missing, "--log-level", "error"},
       {1, "", std::string(kNoModules) + "\n"}},
  };
  // Each row is its own process. check reports mismatches with EXPECT, so a bad row leaves the
  // remaining rows to run.
  for (const auto& row : rows) {
    // Adds the row's name to every failure reported in this iteration. This is what tells the rows
    // apart in the output, since they share one test.
    SCOPED_TRACE(row.name);
    // Runs the binary at test::daemon_path() with the row's arguments.
    check(run_daemon(test::daemon_path(), row.args), row.expect);
  }
}

// A directory removed again even when an assertion ends the test early.
struct TempDir {
  // The process id in the name gives test processes running at the same time separate directories.
  // For example, pid 4242 gives <temp>/mp-cli-4242. As a default member initializer, it is set
  // before the constructor body runs.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("mp-cli-" + std::to_string(::getpid()));
  // create_directories does not fail when the directory already exists, for instance one left
  // behind under a reused process id.
  TempDir() { std::filesystem::create_directories(path); }
  // remove_all deletes the symlink inside the directory, not the binary it points to.
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Starts the binary through a symlink with another file name. The rows expect the version line to
// keep the fixed command name, while the usage line shows the name the process was started under,
// without its directory.
TEST(CommandLine, UsageNamesTheStartedFileButVersionDoesNot) {
  // Declared first, so it is destroyed last and its cleanup still runs if an ASSERT below ends the
  // test.
  const TempDir dir;
  // This is the name the usage and help texts are expected to show.
  const auto renamed = dir.path / "pellmoray-renamed";
  // Only argv[0] differs from the first test. The link points at the same built binary.
  std::filesystem::create_symlink(test::daemon_path(), renamed);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Expect expect;
  };
  // A version row and a refused-argument row, both run through the link.
  const Row rows[] = {
      {"version keeps the command name",
       {"-V"},
       {0, "marrowtide-pellmoray 0.2.0-test20260928\n", ""}},
      {"usage shows the started name",
       {"--iface", "lo", "--bogus"},
       {2, "", usage_error("unexpected argument '--bogus' found", "pellmoray-renamed")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Passes the link's path, not test::daemon_path(), so argv[0] carries the other name.
    check(run_daemon(renamed.string(), row.args), row.expect);
  }
  // Help is not compared with expected_help(), which hardcodes the command name. Only its usage
  // line is checked.
  const auto help = run_daemon(renamed.string(), {"--help"});
  // The leading and trailing newlines make the usage text match only as a complete line.
  EXPECT_NE(help.stdout_text.find("\nUsage: pellmoray-renamed [OPTIONS] --iface <IFACE>\n"),
            std::string::npos);
}

}  // namespace
}  // namespace mp
