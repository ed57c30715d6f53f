#include "messages/ReceiverReply.h"

#include "messages/JSONFields.h"

#include <nlohmann/json.hpp>

namespace vellisto {

ReceiverReply ReceiverReply::decode(std::string_view json)
{
    using namespace json_fields;
    const auto parsed = nlohmann::json::parse(json);
    const auto& o = object(parsed, "reply");
    ReceiverReply reply;
    if (const auto* status = optional(o, "status"))
        reply.status = string(*status, "status");
    // A decline ends the transfer whatever else it carries, so nothing else in it is read.
    if (reply.status == "declined")
        return reply;
    if (const auto* index = optional(o, "index"))
        reply.index = integer(*index, "index");
    if (const auto* totals = optional(o, "totals"))
        reply.totals = FolderTransferTotals::fromJSON(*totals);
    return reply;
}

} // namespace vellisto
