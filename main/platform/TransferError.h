#pragma once

#include "platform/LocalizedError.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vellisto {

// What a failure is about, where naming it lets the user act on it: a front end shows it beside
// the message, which stays the text for the whole selection.
struct FailureSubject {
    enum class Kind {
        item, // an item of the selection: relative to the chosen folder, or the path as given
        linkTarget, // the chosen item is a symbolic link; `path` is where it leads
        keyFile, // the source-key file, which holds something other than a key
        keyFolder, // a folder of the source key that other users may change
    };
    Kind kind = Kind::item;
    std::string path; // raw bytes, as the file system has them
    bool operator==(const FailureSubject&) const = default;
};

// A failure the user must read. The text given is looked up in the default localisation table
// when the error is made, so `message` is already what the user sees.
class TransferError : public LocalizedError {
public:
    explicit TransferError(std::string_view text);
    TransferError(std::string_view text, FailureSubject subject);

    const std::string message;
    const std::optional<FailureSubject> subject;
};

} // namespace vellisto
