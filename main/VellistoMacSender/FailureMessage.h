#pragma once

#include <exception>
#include <string>

namespace vellisto {

// Where an error becomes text, for the controller and every front end.

// The one line a user reads for a failure: the interrupted-connection text for a network error,
// the out-of-space or no-access text for those file errors, an error's own description where it
// has one, and the general text for anything else (a JSON decoding error included).
std::string failureMessage(std::exception_ptr error);

// An error's own description, where a text quotes the error rather than replacing it (a failed
// install of the file-manager action): the product's text of an error that has one, the system's
// text of a system error, the message of any other exception; empty for anything else.
std::string localizedDescription(std::exception_ptr error);

} // namespace vellisto
