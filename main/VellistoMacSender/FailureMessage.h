#pragma once

#include <exception>
#include <string>

namespace vellisto {

// The one line a user reads for an error: the interrupted-connection text for a network error,
// the out-of-space or no-access text for those file errors, an error's own description where it
// has one, and the general text for anything else (a JSON decoding error included).
std::string failureMessage(std::exception_ptr error);

} // namespace vellisto
