/*
 * Builds the two-step send on the subclass's own send().
 */
#include "transport/PeerConnection.h"

namespace vellisto {

void PeerConnection::prepare(std::span<const std::uint8_t> bytes, PreparedBytes& into)
{
    // Replaces earlier contents, so a reused object carries no old bytes.
    into.bytes.assign(bytes.begin(), bytes.end());
}

asio::awaitable<void> PeerConnection::sendPrepared(PreparedBytes& prepared)
{
    co_await send(prepared.bytes);
}

} // namespace vellisto
