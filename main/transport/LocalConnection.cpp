#include "transport/LocalConnection.h"

#include "discovery/AsyncServiceResolver.h"
#include "platform/Cancellation.h"
#include "platform/Localization.h"
#include "platform/TransferError.h"
#include "transport/Deadline.h"
#include "transport/Frame.h"
#include "transport/NetworkError.h"
#include "transport/TlsStream.h"
#include "transport/Watchdog.h"

#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vellisto {

namespace {

    constexpr const char* notPairedText = textKey("The device didn’t pass the pairing check.");
    constexpr const char* timeoutText = textKey("The device is taking too long to respond. Send the folder again.");
    constexpr const char* offerTooLongText = textKey("The selection has too many long paths to send at once.");
    constexpr const char* interruptedText = textKey("The connection to the device was lost. Send the folder again.");
    constexpr const char* unsupportedText = textKey("The device sent an unsupported response.");

    // One error of the connection layer, in the product's terms: a connection that was closed
    // before the error came (a stop, a deadline) makes it a cancellation, the rest is a network
    // failure. `cancelled` must be read before the failing operation closes the connection itself.
    [[noreturn]] void raise(const std::error_code& error, bool cancelled)
    {
        // A cancelled connection fails its pending operations in whatever way the socket
        // reports it (aborted, reset, end of stream); all of them are the cancellation.
        if (cancelled || error == asio::error::operation_aborted)
            throw CancellationError();
        throw NetworkError(error);
    }

    // A stream that ended, cleanly or not, before the bytes the conversation needs.
    bool endedEarly(const std::error_code& error)
    {
        return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
    }

    asio::ssl::context makeContext(LocalConnection::Key key)
    {
        return asio::ssl::context(LocalTransferProtocol::parameters(key).release());
    }

} // namespace

NotPairedError::NotPairedError() : TransferError(notPairedText) { }

NoAnswerError::NoAnswerError() : TransferError(timeoutText) { }

struct LocalConnection::State {
    State(asio::any_io_executor executor_, Endpoint endpoint_, Key key, std::shared_ptr<ServiceResolver> resolver_,
        LocalConnectionDeadlines deadlines_)
        : executor(std::move(executor_))
        , endpoint(std::move(endpoint_))
        , resolver(std::move(resolver_))
        , deadlines(deadlines_)
        , context(makeContext(key))
        , stream(asio::ip::tcp::socket(executor), context)
        , watchdog(executor, [this] { cancel(); })
    {
    }

    // Runs on the executor: closing the socket completes every pending operation with
    // operation_aborted, and a pending resolution is dropped.
    void close() noexcept
    {
        {
            std::lock_guard lock(descriptorMutex);
            descriptor = -1;
        }
        if (serviceResolver)
            serviceResolver->cancel();
        if (hostResolver)
            hostResolver->cancel();
        std::error_code ignored;
        stream.lowest_layer().close(ignored);
    }

    // Closes the connection after an operation failed with `error`, and throws that failure.
    // Whether it counts as a cancellation is decided by what came before it: a peer that went
    // away is a network failure, although the connection is closed now too.
    [[noreturn]] void fail(const std::error_code& error)
    {
        const bool closedBefore = cancelled.load();
        cancel();
        raise(error, closedBefore);
    }

    // Before an operation the watchdog times: a transfer cancelled by the caller or closed goes
    // no further.
    void refuseIfCancelled(asio::cancellation_type caller)
    {
        if (caller != asio::cancellation_type::none || cancelled) {
            cancel();
            throw CancellationError();
        }
    }

    // After it: a cancel that came meanwhile, then the watchdog's going off, end the transfer.
    void endIfCancelledOrLate(asio::cancellation_type caller)
    {
        if (caller != asio::cancellation_type::none) {
            cancel();
            throw CancellationError();
        }
        if (watchdog.fired()) {
            cancel();
            throw NoAnswerError();
        }
    }

    void cancel() noexcept
    {
        if (cancelled.exchange(true))
            return;
        {
            // Shutting the socket down is safe from any thread and ends the conversation at
            // once, even before the executor gets to close it.
            std::lock_guard lock(descriptorMutex);
            if (descriptor >= 0)
                ::shutdown(descriptor, SHUT_RDWR);
        }
        try {
            asio::dispatch(executor, [self = weak.lock()] {
                if (self)
                    self->close();
            });
        } catch (...) {
            // Dispatch only fails when out of memory; the socket then closes with the object.
        }
    }

    asio::any_io_executor executor;
    Endpoint endpoint;
    std::shared_ptr<ServiceResolver> resolver;
    LocalConnectionDeadlines deadlines;
    asio::ssl::context context;
    TlsStream stream;
    Watchdog watchdog; // the deadline of each raw send and each reply: one timer for the whole transfer
    std::optional<AsyncServiceResolver> serviceResolver; // resolves a DNS-SD service through `resolver`
    std::optional<asio::ip::tcp::resolver> hostResolver; // looks a host name up on a thread of its own
    std::atomic<bool> cancelled { false };
    std::mutex descriptorMutex;
    int descriptor = -1; // the connected socket, for cancel from other threads
    std::weak_ptr<State> weak;
};

LocalConnection::LocalConnection(asio::any_io_executor executor, Endpoint endpoint, Key key,
    std::shared_ptr<ServiceResolver> resolver, LocalConnectionDeadlines deadlines)
    : state_(std::make_shared<State>(std::move(executor), std::move(endpoint), key, std::move(resolver), deadlines))
{
    state_->weak = state_;
}

LocalConnection::~LocalConnection()
{
    // The socket, the deadline's timer and the handlers that use them belong to the executor,
    // where one may be running right now when the owner lets go on another thread: the state is
    // let go there too. Where the owner runs on the executor, this only comes a turn later.
    try {
        auto executor = state_->executor;
        asio::post(executor, [state = std::move(state_)]() mutable { state.reset(); });
    } catch (...) {
        // Out of memory: let go here, as before.
    }
}

const Endpoint& LocalConnection::endpoint() const noexcept
{
    return state_->endpoint;
}

void LocalConnection::cancel() noexcept
{
    state_->cancel();
}

namespace {

    // The addresses of a DNS-SD service.
    asio::awaitable<std::vector<asio::ip::tcp::endpoint>> resolveService(
        AsyncServiceResolver& resolver, const ServiceEndpoint& service, const std::atomic<bool>& cancelled)
    {
        std::error_code error;
        auto addresses = co_await resolver.async_resolve(service, asio::redirect_error(asio::use_awaitable, error));
        if (error)
            raise(error, cancelled);
        std::vector<asio::ip::tcp::endpoint> endpoints;
        for (const auto& resolved : addresses) {
            std::error_code invalid;
            auto address = asio::ip::make_address(resolved.address, invalid);
            if (invalid)
                continue;
            if (address.is_v6() && address.to_v6().is_link_local() && resolved.interfaceIndex > 0) {
                auto v6 = address.to_v6();
                v6.scope_id(static_cast<unsigned long>(resolved.interfaceIndex));
                address = v6;
            }
            endpoints.emplace_back(address, resolved.port);
        }
        if (endpoints.empty())
            throw NetworkError(asio::error::host_not_found);
        co_return endpoints;
    }

} // namespace

template<typename Result>
asio::awaitable<Result> LocalConnection::withDeadline(
    LocalConnectionDeadlines::Duration deadline, asio::awaitable<Result> operation)
{
    // A stop of the calling coroutine, before or during the operation, closes the connection.
    auto state = state_;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        state->cancel();
        throw CancellationError();
    }

    // A deadline that passes cancels the connection at once, which ends the pending operation.
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
        std::function<void()> expired = [state] { state->cancel(); };
        auto guarded = vellisto::withDeadline(deadline, std::move(operation), std::move(expired));
        result = co_await std::move(guarded);
    } catch (...) {
        failure = std::current_exception();
    }

    cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        state->cancel();
        throw CancellationError();
    }
    if (failure) {
        state->cancel();
        std::rethrow_exception(failure);
    }
    if (!result)
        throw NoAnswerError();
    co_return std::move(*result);
}

asio::awaitable<void> LocalConnection::start()
{
    auto state = state_;
    auto operation = [](std::shared_ptr<State> s) -> asio::awaitable<std::monostate> {
        if (s->cancelled)
            throw CancellationError();
        std::vector<asio::ip::tcp::endpoint> addresses;
        if (const auto* service = std::get_if<ServiceEndpoint>(&s->endpoint)) {
            if (!s->resolver)
                throw NetworkError(asio::error::host_not_found);
            auto& resolver = s->serviceResolver.emplace(s->executor, s->resolver);
            addresses = co_await resolveService(resolver, *service, s->cancelled);
        } else {
            const auto& host = std::get<HostEndpoint>(s->endpoint);
            auto& resolver = s->hostResolver.emplace(s->executor);
            std::error_code error;
            auto results = co_await resolver.async_resolve(host.host, std::to_string(host.port),
                asio::ip::tcp::resolver::numeric_service, asio::redirect_error(asio::use_awaitable, error));
            if (error)
                raise(error, s->cancelled);
            for (const auto& entry : results)
                addresses.push_back(entry.endpoint());
        }
        if (s->cancelled)
            throw CancellationError();

        std::error_code error;
        co_await asio::async_connect(
            s->stream.lowest_layer(), addresses, asio::redirect_error(asio::use_awaitable, error));
        if (error)
            raise(error, s->cancelled);
        {
            std::lock_guard lock(s->descriptorMutex);
            s->descriptor = s->stream.lowest_layer().native_handle();
        }
        if (s->cancelled) // a cancel that came while connecting found no descriptor yet
            throw CancellationError();
        // Without no-delay, the partial record that ends each book would wait for the receiver's
        // delayed acknowledgement (some 40 ms) before it leaves.
        std::error_code ignored;
        s->stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
        co_await s->stream.handshake(TlsStream::client, error);
        if (error)
            raise(error, s->cancelled);
        if (!LocalTransferProtocol::isPaired(s->stream.native_handle()))
            throw NotPairedError();
        co_return std::monostate {};
    };
    co_await withDeadline<std::monostate>(state->deadlines.start, operation(state));
}

namespace {

    asio::awaitable<std::monostate> write(
        TlsStream& stream, const std::atomic<bool>& cancelled, std::span<const std::uint8_t> bytes)
    {
        std::error_code error;
        co_await stream.write(bytes, error);
        if (error)
            raise(error, cancelled);
        co_return std::monostate {};
    }

} // namespace

asio::awaitable<void> LocalConnection::sendOffer(const FolderTransferOffer& offer)
{
    // Encoding and the size check come first and are not timed; a refusal here leaves the
    // connection untouched.
    const std::string json = offer.encode();
    if (json.empty() || json.size() > LocalTransferProtocol::maximumOfferBytes)
        throw TransferError(offerTooLongText);
    std::string frame = Frame::encode(json);

    auto operation = [](std::shared_ptr<State> s, std::string bytes) -> asio::awaitable<std::monostate> {
        if (s->cancelled)
            throw CancellationError();
        co_await write(
            s->stream, s->cancelled, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        co_return std::monostate {};
    };
    co_await withDeadline<std::monostate>(state_->deadlines.sendOffer, operation(state_, std::move(frame)));
}

asio::awaitable<void> LocalConnection::send(std::span<const std::uint8_t> data)
{
    co_await transmit(data, false);
}

void LocalConnection::prepare(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& records)
{
    std::error_code error;
    if (!state_->stream.seal(data, records, error))
        state_->fail(error);
}

asio::awaitable<void> LocalConnection::sendPrepared(std::span<const std::uint8_t> records)
{
    co_await transmit(records, true);
}

asio::awaitable<void> LocalConnection::transmit(std::span<const std::uint8_t> bytes, bool sealed)
{
    // The deadline is the connection's watchdog rather than a race of its own: a send is made
    // for every piece of every book.
    auto state = state_;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    state->refuseIfCancelled(cancellation.cancelled());
    std::error_code error;
    state->watchdog.begin(state->deadlines.send);
    if (sealed)
        co_await state->stream.writeSealed(bytes, error);
    else
        co_await state->stream.write(bytes, error);
    state->watchdog.end();

    cancellation = co_await asio::this_coro::cancellation_state;
    state->endIfCancelledOrLate(cancellation.cancelled());
    if (error)
        state->fail(error);
}

asio::awaitable<std::vector<std::uint8_t>> LocalConnection::receiveExactly(std::size_t count)
{
    auto& s = *state_;
    if (s.cancelled)
        throw CancellationError();
    std::vector<std::uint8_t> bytes(count);
    std::error_code error;
    const std::size_t received = co_await s.stream.read(bytes, error);
    if (error && (s.cancelled || !endedEarly(error)))
        raise(error, s.cancelled);
    if (received != count)
        throw TransferError(interruptedText);
    co_return bytes;
}

asio::awaitable<ReceiverReply> LocalConnection::receiveReply()
{
    auto operation = [](LocalConnection& connection) -> asio::awaitable<ReceiverReply> {
        const auto header = co_await connection.receiveExactly(Frame::headerBytes);
        const std::uint32_t length = Frame::declaredLength(
            std::span<const std::uint8_t, Frame::headerBytes>(header.data(), Frame::headerBytes));
        if (length == 0 || length > LocalTransferProtocol::maximumReplyBytes)
            throw TransferError(unsupportedText);
        const auto body = co_await connection.receiveExactly(length);
        co_return ReceiverReply::decode(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    };
    // Timed by the watchdog like the sends: a reply is awaited before every book, and the one
    // timer then stays set from one book to the next instead of being set and cancelled for each.
    auto state = state_;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    state->refuseIfCancelled(cancellation.cancelled());
    std::optional<ReceiverReply> reply;
    std::exception_ptr failure;
    state->watchdog.begin(state->deadlines.receiveReply);
    try {
        auto receiving = operation(*this);
        reply = co_await std::move(receiving);
    } catch (...) {
        failure = std::current_exception();
    }
    state->watchdog.end();

    cancellation = co_await asio::this_coro::cancellation_state;
    state->endIfCancelledOrLate(cancellation.cancelled());
    if (failure) {
        state->cancel();
        std::rethrow_exception(failure);
    }
    co_return std::move(*reply);
}

} // namespace vellisto
