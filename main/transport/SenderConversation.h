#pragma once

#include "messages/FolderTransferTotals.h"
#include "platform/Cancellation.h"
#include "transport/PeerConnection.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace vellisto {

struct FolderTransferOffer;

// The sender's side of one transfer on an open, paired connection:
//
//   offer  →  "declined"                                    the end
//          →  "accepted"  →  0x01  →  { request i  →  the bytes of book i } …  →  "finished" + totals
//
// The receiver may skip books but never goes back or repeats one, and its totals must count every
// book and every skipped item of the offer. Any other reply is an unsupported response, thrown as
// the TransferError "The device sent an unsupported response.".
namespace SenderConversation {

    // The byte that confirms the receiver's acceptance.
    inline constexpr std::uint8_t goAhead = 0x01;

    // What the sender does at each step; called on the conversation's executor.
    class Steps {
    public:
        virtual ~Steps() = default;
        // The receiver took the offer; books follow on request.
        virtual void accepted() = 0;
        // The receiver asks for book `index` (from 0) of `count`; its bytes are sent next.
        virtual void requested(std::int64_t index, std::int64_t count) = 0;
        // Sends exactly the recorded bytes of book `index` through the connection.
        virtual asio::awaitable<void> sendBook(std::int64_t index) = 0;
    };

    // How a conversation ended without an error: declined, or finished with the receiver's
    // totals.
    struct End {
        std::optional<FolderTransferTotals> totals; // none: declined
    };

    // Runs the conversation. `check` is called after every reply and after every book (it throws
    // once the transfer should stop). Errors of the connection, of `steps` and of `check` pass
    // through unchanged. Leaves the connection as it is: the caller closes it.
    asio::awaitable<End> converse(
        PeerConnection& connection, const FolderTransferOffer& offer, Steps& steps, CancellationCheck check);

} // namespace SenderConversation

} // namespace vellisto
