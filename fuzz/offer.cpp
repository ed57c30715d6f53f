// Offers are read back from packages and by receivers: a decoded offer must encode again and
// decode to the same fields.
#include "messages/FolderTransferOffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vellisto::FolderTransferOffer offer;
    try {
        offer = vellisto::FolderTransferOffer::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    const auto again = vellisto::FolderTransferOffer::decode(offer.encode(true));
    if (again.version != offer.version || again.rootName != offer.rootName || again.sourceID != offer.sourceID
        || again.files != offer.files || again.directories != offer.directories
        || again.unsupportedCount != offer.unsupportedCount || again.id == offer.id)
        std::abort();
    return 0;
}
