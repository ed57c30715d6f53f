#include "transport/LocalConnection.h"

#include "platform/Cancellation.h"
#include "platform/Localization.h"
#include "selection/TransferError.h"
#include "transport/NetworkError.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vellisto {

namespace {

    constexpr const char* notPairedText = textKey("Устройство не прошло проверку сопряжения.");
    constexpr const char* timeoutText = textKey("Устройство слишком долго не отвечает. Отправьте папку снова.");
    constexpr const char* offerTooLongText = textKey("В подборке слишком много длинных путей для одной отправки.");
    constexpr const char* interruptedText = textKey("Связь с устройством прервалась. Отправьте папку снова.");
    constexpr const char* unsupportedText = textKey("Устройство прислало неподдерживаемый ответ.");

    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

    // One error of the connection layer, in the product's terms: a closed connection is a
    // cancellation, the rest is a network failure.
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

    // A resolver's answer, handed over on the executor; the timer is the event waited on.
    struct ResolverAnswer {
        explicit ResolverAnswer(const asio::any_io_executor& executor)
            : ready(executor, asio::steady_timer::time_point::max())
        {
        }
        asio::steady_timer ready;
        bool done = false;
        std::error_code error;
        std::vector<ResolvedAddress> addresses;
    };

} // namespace

struct LocalConnection::State {
    State(asio::any_io_executor executor_, Endpoint endpoint_, Key key, std::shared_ptr<ServiceResolver> resolver_,
        LocalConnectionDeadlines deadlines_)
        : executor(std::move(executor_))
        , endpoint(std::move(endpoint_))
        , resolver(std::move(resolver_))
        , deadlines(deadlines_)
        , context(makeContext(key))
        , stream(executor, context)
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
        resolution.reset();
        if (hostResolver)
            hostResolver->cancel();
        if (answer) {
            try {
                answer->ready.cancel();
            } catch (...) {
                // Nothing waits on a timer that cannot be cancelled.
            }
        }
        std::error_code ignored;
        stream.lowest_layer().close(ignored);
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
    Stream stream;
    std::unique_ptr<ServiceResolver::Resolution> resolution;
    std::shared_ptr<ResolverAnswer> answer;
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

LocalConnection::~LocalConnection() = default;

const Endpoint& LocalConnection::endpoint() const noexcept
{
    return state_->endpoint;
}

void LocalConnection::cancel() noexcept
{
    state_->cancel();
}

namespace {

    // The addresses of a DNS-SD service, from a resolver that may answer on any thread.
    asio::awaitable<std::vector<asio::ip::tcp::endpoint>> resolveService(ServiceResolver& resolver,
        const ServiceEndpoint& service, std::unique_ptr<ServiceResolver::Resolution>& held,
        std::shared_ptr<ResolverAnswer>& heldAnswer)
    {
        auto executor = co_await asio::this_coro::executor;
        auto answer = std::make_shared<ResolverAnswer>(executor);
        heldAnswer = answer;
        held = resolver.resolve(
            service, [answer, executor](std::error_code error, std::vector<ResolvedAddress> addresses) {
                asio::post(executor, [answer, error, addresses = std::move(addresses)]() mutable {
                    if (answer->done)
                        return;
                    answer->done = true;
                    answer->error = error;
                    answer->addresses = std::move(addresses);
                    answer->ready.cancel();
                });
            });
        std::error_code waited;
        co_await answer->ready.async_wait(asio::redirect_error(asio::use_awaitable, waited));
        held.reset();
        heldAnswer.reset();
        if (!answer->done) {
            answer->done = true;
            throw CancellationError();
        }
        if (answer->error)
            throw NetworkError(answer->error);
        std::vector<asio::ip::tcp::endpoint> endpoints;
        for (const auto& resolved : answer->addresses) {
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
    auto state = state_;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        state->cancel();
        throw CancellationError();
    }

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);

    // Whichever child fails first cancels the connection, which makes the other end promptly.
    auto guarded = [](std::shared_ptr<State> s, asio::awaitable<Result> op) -> asio::awaitable<Result> {
        try {
            co_return co_await std::move(op);
        } catch (...) {
            s->cancel();
            throw;
        }
    };
    auto watchdog = [](std::shared_ptr<State> s, asio::steady_timer& t) -> asio::awaitable<void> {
        co_await t.async_wait(asio::use_awaitable);
        // A timer that expired in the same turn as the operation ended is too late to cancel: the
        // operation finished first, and its connection stays open.
        auto lost = co_await asio::this_coro::cancellation_state;
        if (lost.cancelled() != asio::cancellation_type::none)
            throw CancellationError();
        s->cancel();
        throw TransferError(timeoutText);
    };

    auto [order, operationError, result, timerError]
        = co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, guarded(state, std::move(operation)), asio::experimental::deferred),
            asio::co_spawn(executor, watchdog(state, timer), asio::experimental::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        state->cancel();
        throw CancellationError();
    }
    if (order[0] == 0) {
        if (operationError)
            std::rethrow_exception(operationError);
        co_return std::move(result);
    }
    state->cancel();
    if (timerError)
        std::rethrow_exception(timerError);
    throw CancellationError();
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
            addresses = co_await resolveService(*s->resolver, *service, s->resolution, s->answer);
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
        co_await s->stream.async_handshake(Stream::client, asio::redirect_error(asio::use_awaitable, error));
        if (error)
            raise(error, s->cancelled);
        if (!LocalTransferProtocol::isPaired(s->stream.native_handle()))
            throw TransferError(notPairedText);
        co_return std::monostate {};
    };
    co_await withDeadline<std::monostate>(state->deadlines.start, operation(state));
}

namespace {

    asio::awaitable<std::monostate> write(Stream& stream, const std::atomic<bool>& cancelled, asio::const_buffer bytes)
    {
        std::error_code error;
        co_await asio::async_write(stream, bytes, asio::redirect_error(asio::use_awaitable, error));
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
    std::string frame;
    frame.reserve(4 + json.size());
    const auto length = static_cast<std::uint32_t>(json.size());
    frame.push_back(static_cast<char>(length >> 24));
    frame.push_back(static_cast<char>(length >> 16));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length));
    frame += json;

    auto operation = [](std::shared_ptr<State> s, std::string bytes) -> asio::awaitable<std::monostate> {
        if (s->cancelled)
            throw CancellationError();
        co_await write(s->stream, s->cancelled, asio::buffer(bytes));
        co_return std::monostate {};
    };
    co_await withDeadline<std::monostate>(state_->deadlines.sendOffer, operation(state_, std::move(frame)));
}

asio::awaitable<void> LocalConnection::send(std::span<const std::uint8_t> data)
{
    auto state = state_;
    auto operation
        = [](std::shared_ptr<State> s, std::span<const std::uint8_t> bytes) -> asio::awaitable<std::monostate> {
        if (s->cancelled)
            throw CancellationError();
        co_await write(s->stream, s->cancelled, asio::buffer(bytes.data(), bytes.size()));
        co_return std::monostate {};
    };
    co_await withDeadline<std::monostate>(state->deadlines.send, operation(state, data));
}

asio::awaitable<std::vector<std::uint8_t>> LocalConnection::receiveExactly(std::size_t count)
{
    auto& s = *state_;
    if (s.cancelled)
        throw CancellationError();
    std::vector<std::uint8_t> bytes(count);
    std::error_code error;
    const std::size_t received
        = co_await asio::async_read(s.stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
    if (error && (s.cancelled || !endedEarly(error)))
        raise(error, s.cancelled);
    if (received != count)
        throw TransferError(interruptedText);
    co_return bytes;
}

asio::awaitable<ReceiverReply> LocalConnection::receiveReply()
{
    auto operation = [](LocalConnection& connection) -> asio::awaitable<ReceiverReply> {
        const auto header = co_await connection.receiveExactly(4);
        const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16)
            | (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
        if (length == 0 || length > LocalTransferProtocol::maximumReplyBytes)
            throw TransferError(unsupportedText);
        const auto body = co_await connection.receiveExactly(length);
        co_return ReceiverReply::decode(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    };
    co_return co_await withDeadline<ReceiverReply>(state_->deadlines.receiveReply, operation(*this));
}

} // namespace vellisto
