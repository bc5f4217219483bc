#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "utils/mac.hpp"
#include "utils/versioned_mutex.hpp"

namespace mp {

// The process-wide names by MAC: manual ones from hostname_bindings.txt and the API, and the
// ones the router's host hints add. Shared by reference count.
//
// Lock order: a holder of `mutex` may take the device table's lock, never the reverse.
// `file_mutex` serialises the writers of hostname_bindings.txt, each through its change of
// `names` and its file write; a writer takes `mutex` inside it, only for the change of `names`,
// so readers never wait on the disk. Never take `file_mutex` while holding `mutex`.
// A holder of `mutex` that only reads the names may take it with ReadLock (see
// VersionedMutex).
struct HostnameBindings {
  VersionedMutex mutex;
  std::map<MacAddress, std::string> names;
  std::mutex file_mutex;
};

inline constexpr std::string_view kHostnameBindingsFile = "hostname_bindings.txt";

// A MAC as the bindings file and the host hints spell it: six ":"-separated hex groups, or
// exactly 12 hex digits read as six byte pairs.
std::optional<MacAddress> parse_binding_mac(std::string_view token);

// True when the name holds a control character (C0, DEL or C1): such a name would break the
// one-line-per-binding file and forge log lines.
bool has_control_character(std::string_view name);

// The name without its control characters (C0, DEL and C1).
std::string without_control_characters(std::string_view name);

// The (MAC, name) pairs of <data_dir>/hostname_bindings.txt in file order; a later pair for
// the same MAC is meant to win. Control characters are dropped from the names (a line whose
// name holds nothing else is skipped). A file whose status cannot be read gives no pairs; one
// that cannot be read (a symbolic link among those, see read_regular_file) or is not UTF-8
// gives the error "read {path}: {why}".
Result<std::vector<std::pair<MacAddress, std::string>>> load_hostname_bindings(
    const std::filesystem::path& data_dir);

// Sets (or, with an empty name, removes) the MAC's line in <data_dir>/hostname_bindings.txt,
// creating the directory when missing. Every line naming the same MAC, however it is spelled,
// is replaced; other two-token lines are kept as they stand. The file is rewritten whole,
// sorted by MAC text, through an atomic replacement, one writer at a time (`file_mutex`).
// A name that is not valid UTF-8 or holds a control character or a blank (which the file's
// two-token lines cannot hold) is refused and nothing is written; the other lines lose their
// control characters on the way. A file that cannot be read is left as it stands. A failure of
// the file reads "Failed to save hostname binding for {mac}: {why}" ("remove" for an empty
// name), naming the file or directory that failed.
Result<void> set_hostname_binding(HostnameBindings& bindings, const std::filesystem::path& data_dir,
                                  const MacAddress& mac, std::string_view name);

// A binding change as one step: sets (or, with an empty name, removes) the MAC's name in
// `names`, then its line in the file as set_hostname_binding does, both under `file_mutex`, so
// concurrent changes of one MAC reach memory and the file in the same order and the file ends
// with the name in memory. A refused name changes neither. A failed write leaves the change in
// memory.
Result<void> bind_hostname(HostnameBindings& bindings, const std::filesystem::path& data_dir,
                           const MacAddress& mac, std::string_view name);

}  // namespace mp
