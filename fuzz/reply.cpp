// Replies come from the network: decoding must either give a reply or throw the JSON library's
// error, never crash or accept a value of the wrong type.
#include "messages/ReceiverReply.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const auto reply = vellisto::ReceiverReply::decode(std::string_view(reinterpret_cast<const char*>(data), size));
        if (reply.totals) {
            // Any decoded totals can be checked and shown.
            (void)reply.totals->matches(reply.index.value_or(1), 0);
            if (reply.totals->summary().empty())
                std::abort();
            if (vellisto::FolderTransferTotals::decode(reply.totals->encode()) != *reply.totals)
                std::abort();
        }
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
