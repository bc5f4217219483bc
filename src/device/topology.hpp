#pragma once

#include <dirent.h>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "device/system_access.hpp"
#include "utils/mac.hpp"

namespace mp {

struct DeviceManager;

// The next trimmed line at or after `position` that begins with "hostapd.", moving `position`
// past it; none when the lines are used up.
std::optional<std::string> find_hostapd_object(const std::vector<std::string_view>& lines,
                                               std::size_t& position);

// An open directory, read entry by entry.
class DirectoryListing {
 public:
  static std::optional<DirectoryListing> open(const std::filesystem::path& path);
  DirectoryListing(DirectoryListing&& other) noexcept;
  DirectoryListing& operator=(DirectoryListing&&) = delete;
  DirectoryListing(const DirectoryListing&) = delete;
  ~DirectoryListing();

 private:
  explicit DirectoryListing(DIR* dir) : dir_(dir) {}
  friend std::optional<std::string> next_entry_name(DirectoryListing& listing);
  DIR* dir_ = nullptr;
};

// The next entry's name ("." and ".." skipped, invalid UTF-8 replaced); none at the end.
std::optional<std::string> next_entry_name(DirectoryListing& listing);

// The wireless client MACs of one `ubus call hostapd.* get_clients` reply: the keys of its
// "clients" object that are MACs. None when the reply is not one JSON object of that shape.
std::optional<std::set<MacAddress>> parse_get_clients(std::string_view output);

// A bridge port's port_no file: "0x1" (hexadecimal) or "1" (decimal), surrounding white
// space ignored; none when it does not parse or is 0.
std::optional<std::uint32_t> parse_port_no(std::string_view text);

// `brctl showmacs <bridge>`: MAC -> port name for the lines whose port number is in
// `port_names`; the bridge's own addresses ("yes" in the third column) are left out.
std::map<MacAddress, std::string> parse_showmacs(
    std::string_view output, const std::map<std::uint32_t, std::string>& port_names);

// The channel of `iw dev <port> info`: the number after the first "channel " line.
std::optional<std::uint32_t> parse_iw_channel(std::string_view output);

// True for the bridge ports that are Wi-Fi interfaces by their name.
bool is_wifi_port_name(std::string_view port);

// Learns how devices are attached: wireless clients from the access points, wired clients
// from the IPv4 neighbour table, the bridge port of each MAC, the channel of each Wi-Fi port.
// Once the daemon's stop has ended one of its commands, it replaces nothing more.
void discover_topology(DeviceManager& manager, const SystemAccess& system);

// "router", "wifi", "wired" or "" for a MAC, from the last discovery.
std::string connection_type_of(const DeviceManager& manager, const MacAddress& mac);

}  // namespace mp
