#include "config/cli.hpp"

#include <algorithm>
#include <cctype>
#include <expected>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "utils/decimal.hpp"

namespace mp {
namespace {

constexpr int kUsageErrorStatus = 2;

// "--data-dir" shows its value as <DATA_DIR>.
std::string placeholder(const std::string& long_name) {
  std::string out = "<";
  for (char c : long_name.substr(2)) {
    out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out + ">";
}

std::string usage_line(const std::string& program) {
  return fmt::format("Usage: {} [OPTIONS] --iface <IFACE>", program);
}

// A bad value, described as the parser describes its own errors.
class InvalidValue : public CLI::ParseError {
 public:
  explicit InvalidValue(std::string message)
      : CLI::ParseError("InvalidValue", std::move(message), kUsageErrorStatus) {}
};

// CLI11 reads integers with base detection and lets "-1" wrap, so numbers are taken as text
// and converted here: decimal only, an optional "+", refused when out of the type's range.
template <typename T>
CLI::Option* add_number(CLI::App& app, const std::string& name, std::function<void(T)> store,
                        const std::string& help) {
  auto* option = app.add_option(
      name,
      [name, store](const CLI::results_t& results) {
        const std::string& text = results.back();
        const auto value = parse_integer<T>(text);
        if (!value) {
          throw InvalidValue(fmt::format("invalid value '{}' for '{} {}': {}", text, name,
                                         placeholder(name), value.error()));
        }
        store(*value);
        return true;
      },
      help);
  option->type_name(placeholder(name));
  return option;
}

CLI::Option* add_text(CLI::App& app, const std::string& name, std::string& target,
                      const std::string& help) {
  return app.add_option(name, target, help)->type_name(placeholder(name));
}

// Help in a fixed order: about, usage, then each option with its placeholder on one line and
// its help text (and its default, for options with a value) below it.
class HelpFormatter : public CLI::Formatter {
 public:
  void set_default(const std::string& long_name, std::string text) {
    defaults_[long_name] = std::move(text);
  }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string out =
        fmt::format("{}\n\n{}\n\nOptions:\n", app->get_description(), usage_line(name));
    for (const CLI::Option* option : app->get_options()) {
      const auto& shorts = option->get_snames();
      const std::string long_name = "--" + option->get_lnames().front();
      std::string head = shorts.empty() ? fmt::format("      {}", long_name)
                                        : fmt::format("  -{}, {}", shorts.front(), long_name);
      if (!option->get_type_name().empty()) head += " " + option->get_type_name();
      std::string help = option->get_description();
      if (auto it = defaults_.find(long_name); it != defaults_.end()) {
        help += fmt::format(" [default: {}]", it->second);
      }
      out += fmt::format("{}\n          {}\n", head, help);
    }
    return out;
  }

 private:
  std::map<std::string, std::string> defaults_;
};

// The raw option values, filled by the parser; numbers are converted as they are read.
struct Bindings {
  Options options;
};

// The command definition: name, about, version and the options in their fixed order, bound
// to `bindings`. Also used to render parse errors, so usage and hints name the real options.
std::unique_ptr<CLI::App> define_options(Bindings& bindings) {
  auto app = std::make_unique<CLI::App>(kAboutText, kCommandName);
  auto formatter = std::make_shared<HelpFormatter>();
  app->formatter(formatter);
  app->set_help_flag();  // re-added last, with its own text, after the daemon's options
  auto& o = bindings.options;
  auto& common = o.common;
  auto& traffic = o.traffic;
  auto& dns = o.dns;

  // Defaults shown in help are the record's own initial values.
  auto with_default = [&](CLI::Option* option, std::string text) {
    formatter->set_default("--" + option->get_lnames().front(), std::move(text));
    return option;
  };
  auto flag = [&](const std::string& name, bool& target, const std::string& help) {
    app->add_flag(name, target, help)->disable_flag_override();
  };

  add_text(*app, "--iface", common.iface, "Network interface to monitor (required)")->required();
  with_default(add_number<std::uint16_t>(
                   *app, "--port", [&](std::uint16_t v) { common.port = v; },
                   "Local control server listening port"),
               fmt::to_string(common.port));
  with_default(add_text(*app, "--data-dir", common.data_dir,
                        "Data directory (ring files and rate limit configurations will be "
                        "stored here)"),
               common.data_dir);
  with_default(add_text(*app, "--log-level", common.log_level,
                        "Log level: trace, debug, info, warn, error (default: info). Web and DNS "
                        "logs are always at DEBUG level."),
               common.log_level);
  with_default(add_text(*app, "--tc-order", common.tc_order,
                        "TC order: first, default, last, before, after"),
               common.tc_order);
  with_default(add_text(*app, "--tc-backend", common.tc_backend,
                        "TC attach backend: auto, tcx, netlink (default: auto)"),
               common.tc_backend);
  add_number<std::uint16_t>(
      *app, "--netlink-priority", [&](std::uint16_t v) { common.netlink_priority = v; },
      "Netlink priority (0..65535, 0 means default). Only used when netlink backend is active");
  add_number<std::uint32_t>(
      *app, "--tcx-anchor-ingress-id", [&](std::uint32_t v) { common.tcx_anchor_ingress_id = v; },
      "TCX ingress anchor program id. Used when tc-order is before/after");
  add_number<std::uint32_t>(
      *app, "--tcx-anchor-egress-id", [&](std::uint32_t v) { common.tcx_anchor_egress_id = v; },
      "TCX egress anchor program id. Used when tc-order is before/after");

  flag("--enable-traffic", traffic.enable_traffic, "Enable traffic monitoring module");
  with_default(add_number<std::uint32_t>(
                   *app, "--traffic-realtime-window",
                   [&](std::uint32_t v) { traffic.traffic_realtime_window = v; },
                   "Realtime traffic window , Retention duration (seconds)."),
               fmt::to_string(traffic.traffic_realtime_window));
  with_default(add_number<std::uint32_t>(
                   *app, "--traffic-flush-interval",
                   [&](std::uint32_t v) { traffic.traffic_flush_interval = v; },
                   "Traffic data checkpoint interval (seconds), how often to save accumulator "
                   "checkpoints to disk. Long-term hourly data is saved immediately at each hour "
                   "boundary."),
               fmt::to_string(traffic.traffic_flush_interval));
  flag("--traffic-enable-storage", traffic.traffic_enable_storage,
       "Enable traffic history data persistence to disk (disabled by default, data only stored "
       "in memory)");
  with_default(add_text(*app, "--traffic-export-url", traffic.traffic_export_url,
                        "Export traffic device list to a remote HTTP endpoint (POST JSON once per "
                        "second). Empty = disabled."),
               traffic.traffic_export_url);
  with_default(add_text(*app, "--traffic-event-url", traffic.traffic_event_url,
                        "Export device online/offline events to a remote HTTP endpoint (POST JSON "
                        "on state change). Empty = disabled."),
               traffic.traffic_event_url);
  with_default(add_text(*app, "--traffic-additional-subnets", traffic.traffic_additional_subnets,
                        "Additional local subnets (comma-separated CIDR notation, e.g. "
                        "'192.168.2.0/24,10.0.0.0/8'). Empty = only interface subnet."),
               traffic.traffic_additional_subnets);
  flag("--traffic-exclude-iface-device", traffic.traffic_exclude_iface_device,
       "Exclude iface interface device (router) from traffic statistics");
  flag("--traffic-neighbor-flush-enable", traffic.traffic_neighbor_flush_enable,
       "Enable periodic neighbor table flush (ip neigh flush). Only takes effect when traffic "
       "module is enabled. Flushing affects all programs using the interface.");
  with_default(add_number<std::uint32_t>(
                   *app, "--traffic-neighbor-flush-interval",
                   [&](std::uint32_t v) { traffic.traffic_neighbor_flush_interval = v; },
                   "Traffic neighbor flush interval in seconds (default: 600). Only used when "
                   "traffic-neighbor-flush-enable is true."),
               fmt::to_string(traffic.traffic_neighbor_flush_interval));

  flag("--enable-dns", dns.enable_dns, "Enable DNS monitoring module");
  with_default(add_number<std::uint64_t>(
                   *app, "--dns-max-records", [&](std::uint64_t v) { dns.dns_max_records = v; },
                   "Maximum number of DNS records to keep in memory (default: 10000)"),
               fmt::to_string(dns.dns_max_records));
  flag("--dns-enable-storage", dns.dns_enable_storage,
       "Enable DNS persistent storage (default: false)");
  with_default(
      add_number<std::uint64_t>(
          *app, "--dns-flush-interval", [&](std::uint64_t v) { dns.dns_flush_interval = v; },
          "DNS storage flush interval in seconds (default: 900 = 15 minutes)"),
      fmt::to_string(dns.dns_flush_interval));

  flag("--enable-connection", o.connection.enable_connection,
       "Enable connection statistics monitoring module");

  app->set_help_flag("-h,--help", "Print help");
  app->set_version_flag("-V,--version", fmt::format("{} {}", kCommandName, kVersionText),
                        "Print version");
  return app;
}

std::string invoked_name(const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) return kCommandName;
  const auto& path = args.front();
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "--data-dir <DATA_DIR>" for an option with a value, "--enable-dns" for a flag.
std::string display_name(const CLI::Option& option, const std::string& name) {
  return option.get_type_name().empty() ? name : fmt::format("{} {}", name, option.get_type_name());
}

// The parser's description of an error, in lower case as the rest of the line reads.
std::string parse_error_text(const CLI::ParseError& error, const CLI::App& app) {
  if (dynamic_cast<const CLI::RequiredError*>(&error)) {
    return "the following required arguments were not provided:\n  --iface <IFACE>";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    // "--" only ends the options; what follows it is the unexpected part.
    auto extras = app.remaining();
    std::erase(extras, "--");
    return fmt::format("unexpected argument '{}' found", extras.empty() ? "--" : extras.front());
  }
  std::string text = error.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
    // CLI11 names the option first ("--port: ..." or "enable-traffic was given ...").
    const auto name_end = text.find_first_of(": ");
    const std::string name = text.substr(0, name_end);
    const std::string shown = name.starts_with("--") ? name : "--" + name;
    if (const auto* option = app.get_option_no_throw(shown)) {
      const auto display = display_name(*option, shown);
      if (text.find("At Most") != std::string::npos) {
        return fmt::format("the argument '{}' cannot be used multiple times", display);
      }
      if (text.find("flag override") != std::string::npos) {
        return fmt::format("the flag '{}' takes no value", display);
      }
      if (text.find("missing") != std::string::npos) {
        return fmt::format("a value is required for '{}' but none was supplied", display);
      }
    }
  }
  if (!text.empty()) text.front() = static_cast<char>(std::tolower(text.front()));
  return text;
}

std::string render_error(const std::string& description, const std::string& program) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", description,
                     usage_line(program));
}

// The defined option an argument names, alone or with "=value" ("-h", "--port=80"), if any.
const CLI::Option* named_option(const std::string& arg, const CLI::App& app) {
  if (!arg.starts_with("-") || arg.size() < 2) return nullptr;
  return app.get_option_no_throw(arg.substr(0, arg.find('=')));
}

// Fixes what CLI11 gets wrong before it sees the arguments:
// - A value option takes the next argument whatever it is ("--iface --enable-traffic" named
//   an interface "--enable-traffic", and "--data-dir --traffic-enable-storag" made a directory
//   of a mistyped option). One of our own options there, or any word that begins with "--",
//   means the value is missing; such a value can still be given after "=".
// - "--name=" is taken as "--name" without a value and then consumes the next argument. An
//   empty value after "=" is the empty text: the argument is split into the name and an empty
//   argument, which CLI11 takes as the value.
// - A flag given "=" takes no value, empty or not; help and version are flags like any other.
// Arguments after a bare "--" are not options and stay as they are.
std::expected<std::vector<std::string>, std::string> normalise_arguments(
    const std::vector<std::string>& args, const CLI::App& app) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    const CLI::Option* option = arg.starts_with("--") ? named_option(arg, app) : nullptr;
    if (option == nullptr) {
      out.push_back(arg);  // a value, a short flag, or an unknown option CLI11 reports
      continue;
    }
    const auto equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (option->get_expected_max() == 0) {
      if (equals != std::string::npos) {
        return std::unexpected(
            fmt::format("the flag '{}' takes no value", display_name(*option, name)));
      }
      out.push_back(arg);
      continue;
    }
    if (equals != std::string::npos) {
      if (equals + 1 == arg.size()) {
        out.push_back(name);
        out.emplace_back();
      } else {
        out.push_back(arg);
      }
      continue;
    }
    if (i + 1 < args.size() &&
        (args[i + 1].starts_with("--") || named_option(args[i + 1], app) != nullptr)) {
      return std::unexpected(fmt::format("a value is required for '{}' but none was supplied",
                                         display_name(*option, name)));
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

std::variant<Options, CommandLineExit> parse_command_line(const std::vector<std::string>& args) {
  Bindings bindings;
  const auto app = define_options(bindings);
  const auto program = invoked_name(args);
  app->name(program);
  const std::vector<std::string> given(args.empty() ? args.begin() : args.begin() + 1, args.end());
  auto split = normalise_arguments(given, *app);
  if (!split) return CommandLineExit{kUsageErrorStatus, "", render_error(split.error(), program)};
  // CLI11 takes the arguments in reverse order, without the program path.
  std::vector<std::string> rest(split->rbegin(), split->rend());
  try {
    app->parse(rest);
  } catch (const CLI::CallForHelp&) {
    return CommandLineExit{0, app->help(), ""};
  } catch (const CLI::CallForVersion& version) {
    return CommandLineExit{0, fmt::format("{}\n", version.what()), ""};
  } catch (const CLI::ParseError& error) {
    return CommandLineExit{kUsageErrorStatus, "",
                           render_error(parse_error_text(error, *app), program)};
  }
  return bindings.options;
}

}  // namespace mp
