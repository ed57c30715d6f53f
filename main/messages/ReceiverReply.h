#pragma once

#include "messages/FolderTransferTotals.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellisto {

// Any message the receiver sends back: a status, a book request by index, or totals.
// Missing and null keys leave a field empty; other keys are ignored, and so is everything but
// the status of a decline.
struct ReceiverReply {
    std::optional<std::string> status;
    std::optional<std::int64_t> index;
    std::optional<FolderTransferTotals> totals;

    // Throws nlohmann::json::exception when the JSON is not a reply.
    static ReceiverReply decode(std::string_view json);
};

} // namespace vellisto
