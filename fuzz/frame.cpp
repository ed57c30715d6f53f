// Frames come from the network at both ends: the receiver reads offers, the sender reads replies.
// Read one after another from a stream, each header either declares a body within its end's
// bound or is refused from its four bytes alone; a body cut short ends the stream; every body
// that is read frames again to exactly the bytes it came in, and its decoder either gives a
// message or throws the JSON library's error.
#include "transport/Frame.h"
#include "messages/FolderTransferOffer.h"
#include "messages/ReceiverReply.h"
#include "transport/LocalTransferProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellisto;
    if (size == 0)
        return 0;
    // The first byte picks the reading end.
    const bool offers = (data[0] & 1) != 0;
    const std::size_t bound
        = offers ? LocalTransferProtocol::maximumOfferBytes : LocalTransferProtocol::maximumReplyBytes;
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    while (stream.size() >= Frame::headerBytes) {
        const std::uint32_t length = Frame::declaredLength(stream.first<Frame::headerBytes>());
        if (length == 0 || length > bound)
            return 0; // refused before a byte of the body is read
        if (stream.size() - Frame::headerBytes < length)
            return 0; // the stream ended early
        const std::string_view frame(reinterpret_cast<const char*>(stream.data()), Frame::headerBytes + length);
        const std::string_view body = frame.substr(Frame::headerBytes);
        if (Frame::encode(body) != frame)
            std::abort();
        try {
            if (offers)
                (void)FolderTransferOffer::decode(body);
            else
                (void)ReceiverReply::decode(body);
        } catch (const nlohmann::json::exception&) {
        }
        stream = stream.subspan(frame.size());
    }
    return 0;
}
