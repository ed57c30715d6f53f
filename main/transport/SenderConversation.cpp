#include "transport/SenderConversation.h"

#include "messages/FolderTransferOffer.h"
#include "messages/ReceiverReply.h"
#include "platform/Localization.h"
#include "platform/TransferError.h"

namespace vellisto::SenderConversation {

namespace {

    // A text of the sender's own table, like every text of the conversation the user reads.
    TransferError unsupportedResponse()
    {
        return TransferError(localized("The device sent an unsupported response.", LocalizationTable::sender));
    }

} // namespace

asio::awaitable<End> converse(
    PeerConnection& connection, const FolderTransferOffer& offer, Steps& steps, CancellationCheck check)
{
    co_await connection.sendOffer(offer);

    // The answer to the offer: a decline (nothing else of it counts) or a plain acceptance.
    ReceiverReply reply = co_await connection.receiveReply();
    checkCancellation(check);
    if (reply.status == "declined")
        co_return End {};
    if (reply.status != "accepted" || reply.index)
        throw unsupportedResponse();
    const std::uint8_t confirmation = goAhead;
    co_await connection.send(std::span(&confirmation, 1));
    steps.accepted();
    checkCancellation(check);

    // Requests in increasing order, then the totals.
    const auto bookCount = static_cast<std::int64_t>(offer.files.size());
    std::int64_t last = -1;
    for (;;) {
        reply = co_await connection.receiveReply();
        checkCancellation(check);
        if (reply.status) {
            if (*reply.status == "finished" && !reply.index && reply.totals
                && reply.totals->matches(bookCount, offer.unsupportedCount))
                co_return End { reply.totals };
            throw unsupportedResponse();
        }
        if (!reply.index || *reply.index < 0 || *reply.index <= last || *reply.index >= bookCount)
            throw unsupportedResponse();
        const std::int64_t index = *reply.index;
        steps.requested(index, bookCount);
        co_await steps.sendBook(index);
        checkCancellation(check);
        last = index;
    }
}

} // namespace vellisto::SenderConversation
