// The console initialisation of a new instance against a centre: the
// operator types the administrator's address and the code the centre
// mails, and the instance's relay settings are saved.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "lib/core/result.h"
#include "server/config.h"

namespace lumbra {

// The centre new instances register with when LUMBRA_REGISTRATION_CENTER is
// not set.
inline constexpr const char* defaultRegistrationCenter = "https://center.lumbra.dev";

// Runs the dialogue on in/out. cfg is updated in place when settings are
// saved. Only the "skip" answer completes for now: the centre exchange is
// not part of this build yet, so any address is refused with an error.
Result<void> initializeInstance(Config& cfg, std::istream& in, std::ostream& out, const std::string& center);

}  // namespace lumbra
