#pragma once
#include "utils/result.h"

namespace orvel::crypto {

// Turns the module's PIN codes into the user's messages; any other error comes back as it is.
Error GetPinErrorDescription(const Error& error);

}  // namespace orvel::crypto
