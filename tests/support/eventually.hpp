#pragma once

#include <chrono>
#include <functional>

namespace mp::test {

// Asks `condition` again and again, with short pauses that grow to a tenth of a second, until it
// holds or `limit` has passed; returns whether it held. The limit only keeps a broken run from
// hanging: it is never a speed check, so make it generous. The condition is asked once more
// after the limit, so a condition that holds by then is not missed by an unlucky pause.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace mp::test
