/*
 * Checks, words and serialises the counts that close a folder transfer. The JSON text and object
 * forms share one set of six keys, so decoding accepts what encoding produces. Reading checks only
 * shape and type; whether the numbers add up is left to a separate call to matches().
 */
#include "messages/FolderTransferTotals.h"

#include "messages/JSONFields.h"
#include "platform/Localization.h"

#include <nlohmann/json.hpp>

namespace vellisto {

bool FolderTransferTotals::matches(std::int64_t books, std::int64_t unsupported) const noexcept
{
    // Skipped books stay outside the sum below: with books 5 and unsupported 2, added 3, existing
    // 1, failed 1 and skipped 2 match.
    if (skipped != unsupported)
        return false;
    for (auto count : { added, restored, existing, failed, stopped }) {
        // A negative `books` fails here for any count.
        if (count < 0 || count > books)
            return false;
    }
    // Each count is within [0, books], so the sum of five cannot overflow.
    return added + restored + existing + failed + stopped == books;
}

std::string FolderTransferTotals::summary() const
{
    struct Part {
        const char* key;
        std::int64_t count;
        bool included;
    };
    // Array order is display order; three parts appear even at zero, so the line is never without
    // them.
    const Part parts[] = {
        { textKey("Added: %lld"), added, true },
        { textKey("Restored: %lld"), restored, restored >= 1 },
        { textKey("Already in library: %lld"), existing, true },
        { textKey("Not added: %lld"), failed, failed >= 1 },
        { textKey("Skipped: %lld"), skipped, true },
        { textKey("Remaining: %lld"), stopped, stopped >= 1 },
    };
    std::string line;
    for (const auto& part : parts) {
        if (!part.included)
            continue;
        std::string text = localized(part.key);
        // A translation without the placeholder is kept as it is, without its number.
        if (auto at = text.find("%lld"); at != std::string::npos)
            text.replace(at, 4, std::to_string(part.count));
        if (!line.empty())
            line += " · ";
        line += text;
    }
    return line;
}

nlohmann::json FolderTransferTotals::toJSON() const
{
    // nlohmann::json turns a list made only of string-keyed pairs into an object, not an array.
    return {
        { "added", added },
        { "restored", restored },
        { "existing", existing },
        { "failed", failed },
        { "skipped", skipped },
        { "stopped", stopped },
    };
}

std::string FolderTransferTotals::encode() const
{
    return json_fields::dump(toJSON());
}

FolderTransferTotals FolderTransferTotals::decode(std::string_view json)
{
    return fromJSON(nlohmann::json::parse(json));
}

FolderTransferTotals FolderTransferTotals::fromJSON(const nlohmann::json& value)
{
    using namespace json_fields;
    const auto& o = object(value, "totals");
    FolderTransferTotals totals;
    // A missing, null or non-integer count throws, but a negative one passes.
    totals.added = integer(required(o, "added"), "added");
    totals.restored = integer(required(o, "restored"), "restored");
    totals.existing = integer(required(o, "existing"), "existing");
    totals.failed = integer(required(o, "failed"), "failed");
    totals.skipped = integer(required(o, "skipped"), "skipped");
    totals.stopped = integer(required(o, "stopped"), "stopped");
    return totals;
}

} // namespace vellisto
