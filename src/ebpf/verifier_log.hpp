#pragma once

#include <string>
#include <string_view>

namespace mp {

// The verifier explains a refusal in the last lines of its log, just before its closing
// statistics ("processed N insns ...", "verification time ..."). This keeps those few lines,
// joined into one, so a load error can carry the reason; empty when the log says nothing.
std::string verifier_reason(std::string_view log);

}  // namespace mp
