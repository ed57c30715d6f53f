#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vellisto {

// Where an error becomes text, for the controller and every front end.

// The one line a user reads for a failure: the interrupted-connection text for a network error,
// the out-of-space or no-access text for those file errors, an error's own description where it
// has one, and the general text for anything else (a JSON decoding error included).
std::string failureMessage(std::exception_ptr error);

// The line shown beside the failure message where the error names what it is about (an item of
// the selection, where a link leads, the source-key file); none otherwise. Bytes that are not
// UTF-8, and characters that cannot be shown, are written as escapes.
std::optional<std::string> failureSubject(std::exception_ptr error);

// What went wrong while connecting to a receiver at a known address (`address` as the user gave
// it): refused, host not found, not paired with this computer, no answer; the failure message
// for anything else.
std::string connectionFailureMessage(std::exception_ptr error, std::string_view address);

// An error's own description, where a text quotes the error rather than replacing it (a failed
// install of the file-manager action): the product's text of an error that has one, the system's
// text of a system error, the message of any other exception; empty for anything else.
std::string localizedDescription(std::exception_ptr error);

// An error met while reading the selection itself: sending the same selection again fails the
// same way, so no front end offers it. It carries the error as it was raised.
struct UnsendableSelection {
    std::exception_ptr error;
};

// What a failure allows: sending the same selection again, and whether pairing may resolve it
// (a receiver that turned away this computer's key). `error` is the error as raised, an
// UnsendableSelection unwrapped.
struct FailureTraits {
    std::exception_ptr error;
    bool canRetry = true;
    bool pairingMayHelp = false;
};
FailureTraits failureTraits(std::exception_ptr error);

} // namespace vellisto
