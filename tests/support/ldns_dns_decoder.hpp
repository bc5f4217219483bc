#pragma once

// The DNS module's decoder as it was written first: the whole message parsed into a packet by
// the wire-format library (libldns), then its records turned into the module's texts. The
// module's own reader must give the same message or the same error text for every input; the
// decoder tests hold the two side by side.

#include <cstdint>
#include <span>

#include "modules/dns/dns_message.hpp"
#include "utils/error.hpp"

namespace mp::test {

Result<DnsMessage> decode_dns_message_with_ldns(std::span<const std::uint8_t> message);

}  // namespace mp::test
