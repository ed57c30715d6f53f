#include "tarnquill-receive/ReceiverSession.h"

#include "messages/FolderTransferOffer.h"
#include "messages/FolderTransferTotals.h"
#include "platform/TransferError.h"
#include "transport/LocalTransferProtocol.h"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarnquill::receive {

namespace {

    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
    using vellisto::FolderTransferOffer;
    using vellisto::FolderTransferTotals;
    namespace Protocol = vellisto::LocalTransferProtocol;

    constexpr std::size_t pieceBytes = 262'144;

    // Where a read was when it failed; named so that no literal sits inside a co_await.
    constexpr const char* beforeOffer = "before the offer";
    constexpr const char* withinOffer = "within the offer";
    constexpr const char* beforeGoAhead = "before the go-ahead";
    constexpr const char* withinBook = "within a book";
    constexpr const char* declinedStatus = "declined";
    constexpr const char* acceptedStatus = "accepted";

    // Why a connection ended early, for the "error" event.
    class SessionError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Closes the socket when the sender stays silent too long, which ends the pending read.
    // A timer that fires in the same turn as the read it guards has its handler queued already
    // when the read's disarm cancels it; each arming therefore carries a generation, and a
    // handler acts only for the arming it belongs to and only while the watchdog exists.
    class Watchdog {
    public:
        Watchdog(Stream& stream, std::chrono::steady_clock::duration deadline)
            : state_(std::make_shared<State>(&stream))
            , timer_(stream.get_executor())
            , deadline_(deadline)
        {
        }
        ~Watchdog()
        {
            disarm();
            state_->stream = nullptr;
        }

        void arm(std::chrono::steady_clock::duration deadline)
        {
            const auto generation = ++state_->generation;
            timer_.expires_after(deadline);
            timer_.async_wait([state = state_, generation](std::error_code error) {
                if (error || state->generation != generation || state->stream == nullptr)
                    return;
                state->expired = true;
                std::error_code ignored;
                state->stream->lowest_layer().close(ignored);
            });
        }
        void arm() { arm(deadline_); }
        void disarm() noexcept
        {
            ++state_->generation;
            try {
                timer_.cancel();
            } catch (...) {
            }
        }
        bool expired() const noexcept { return state_->expired; }

    private:
        struct State {
            explicit State(Stream* s)
                : stream(s)
            {
            }
            Stream* stream;
            std::uint64_t generation = 0;
            bool expired = false;
        };
        std::shared_ptr<State> state_;
        asio::steady_timer timer_;
        std::chrono::steady_clock::duration deadline_;
    };

    [[noreturn]] void fail(const Watchdog& watchdog, const std::error_code& error, const char* during)
    {
        if (watchdog.expired())
            throw SessionError(std::string("the sender went silent ") + during);
        if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
            throw SessionError(std::string("the sender closed the connection ") + during);
        throw SessionError(std::string(during) + ": " + error.message());
    }

    asio::awaitable<void> readExactly(
        Stream& stream, Watchdog& watchdog, std::span<std::uint8_t> bytes, const char* during)
    {
        watchdog.arm();
        std::error_code error;
        co_await asio::async_read(
            stream, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, error));
        watchdog.disarm();
        if (error)
            fail(watchdog, error, during);
    }

    asio::awaitable<void> sendReply(Stream& stream, Watchdog& watchdog, const nlohmann::json& reply)
    {
        const std::string json = reply.dump();
        const auto length = static_cast<std::uint32_t>(json.size());
        std::string frame { char(length >> 24), char(length >> 16), char(length >> 8), char(length) };
        frame += json;
        watchdog.arm();
        std::error_code error;
        co_await asio::async_write(stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
        watchdog.disarm();
        if (error)
            fail(watchdog, error, "while sending a reply");
    }

    // After the last reply the sender closes; give it the time to do so before closing too.
    asio::awaitable<void> awaitClose(Stream& stream, Watchdog& watchdog)
    {
        std::uint8_t byte;
        std::error_code error;
        watchdog.arm();
        co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, error));
        watchdog.disarm();
    }

    // Replies are built outside the coroutines and held in named variables: GCC 12 rejects
    // temporaries made from string literals inside a co_await expression.
    nlohmann::json statusReply(const std::string& status)
    {
        nlohmann::json reply;
        reply["status"] = status;
        return reply;
    }

    nlohmann::json requestReply(std::size_t index)
    {
        nlohmann::json reply;
        reply["index"] = index;
        return reply;
    }

    nlohmann::json finishedReply(const FolderTransferTotals& totals)
    {
        nlohmann::json reply = statusReply("finished");
        reply["totals"] = totals.toJSON();
        return reply;
    }

    nlohmann::ordered_json event(std::string_view name)
    {
        nlohmann::ordered_json line;
        line["event"] = name;
        return line;
    }

    std::vector<std::size_t> requestedBooks(const ReceiverBehaviour& behaviour, std::size_t books)
    {
        std::vector<std::size_t> indexes;
        if (!behaviour.requests) {
            for (std::size_t i = 0; i < books; ++i)
                indexes.push_back(i);
            return indexes;
        }
        for (auto index : *behaviour.requests)
            if (index >= 0 && static_cast<std::uint64_t>(index) < books)
                indexes.push_back(static_cast<std::size_t>(index));
        std::sort(indexes.begin(), indexes.end());
        indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
        return indexes;
    }

    // Everything about one accepted offer that needs no I/O: the decision, the books and the
    // totals. Kept out of the coroutine so that its frame holds only what crosses a co_await.
    class Transfer {
    public:
        Transfer(FolderTransferOffer offer, const ReceiverBehaviour& behaviour, Library* library, const EventSink& emit)
            : offer_(std::move(offer))
            , behaviour_(behaviour)
            , library_(library)
            , emit_(emit)
        {
            totals_.skipped = offer_.unsupportedCount;
        }

        void announce() const
        {
            auto offered = event("offer");
            offered["rootName"] = offer_.rootName;
            offered["books"] = offer_.files.size();
            offered["directories"] = offer_.directories.size();
            offered["bytes"] = offer_.byteCount();
            offered["unsupportedCount"] = offer_.unsupportedCount;
            emit_(offered);
        }

        // Empty when the offer is taken; otherwise why it is declined.
        std::string decide()
        {
            if (behaviour_.decline)
                return "asked to decline";
            std::int64_t total = 0;
            for (const auto& file : offer_.files) {
                if (file.byteCount < 0)
                    return "the offer lists a negative size";
                if (__builtin_add_overflow(total, file.byteCount, &total))
                    return "the offer's sizes add up past 64 bits";
            }
            if (!behaviour_.discard) {
                try {
                    library_->prepare(offer_);
                } catch (const std::exception& e) {
                    return e.what();
                }
            }
            return {};
        }

        void declined(const std::string& reason) const
        {
            auto line = event("declined");
            line["reason"] = reason;
            emit_(line);
        }

        std::vector<std::size_t> requests()
        {
            auto indexes = requestedBooks(behaviour_, offer_.files.size());
            totals_.stopped = static_cast<std::int64_t>(offer_.files.size() - indexes.size());
            return indexes;
        }

        std::uint64_t beginBook(std::size_t index)
        {
            current_ = index;
            problem_.clear();
            writer_.reset();
            if (!behaviour_.discard) {
                try {
                    writer_ = library_->begin(offer_, index);
                } catch (const std::exception& e) {
                    problem_ = e.what();
                }
            }
            return static_cast<std::uint64_t>(offer_.files[index].byteCount);
        }

        // Bytes that cannot be stored are still taken: the sender sends every requested byte.
        void write(std::span<const std::uint8_t> bytes)
        {
            if (!writer_)
                return;
            try {
                writer_->write(bytes);
            } catch (const std::exception& e) {
                problem_ = e.what();
                writer_->abort();
                writer_.reset();
            }
        }

        void endBook()
        {
            std::string outcome = behaviour_.discard ? "discarded" : "failed";
            if (writer_) {
                try {
                    outcome = writer_->commit() == Library::Outcome::added ? "added" : "existing";
                } catch (const std::exception& e) {
                    problem_ = e.what();
                    writer_->abort();
                }
                writer_.reset();
            }
            if (!problem_.empty())
                outcome = "failed";
            if (outcome == "existing")
                ++totals_.existing;
            else if (outcome == "failed")
                ++totals_.failed;
            else
                ++totals_.added;

            const auto& file = offer_.files[current_];
            auto book = event("book");
            book["index"] = current_;
            book["path"] = file.path;
            book["bytes"] = file.byteCount;
            book["outcome"] = outcome;
            if (!problem_.empty())
                book["reason"] = problem_;
            emit_(book);
        }

        nlohmann::json finish() const
        {
            auto line = event("finished");
            line["totals"] = totals_.toJSON();
            emit_(line);
            return finishedReply(totals_);
        }

    private:
        FolderTransferOffer offer_;
        const ReceiverBehaviour& behaviour_;
        Library* library_;
        const EventSink& emit_;
        FolderTransferTotals totals_;
        std::size_t current_ = 0;
        std::unique_ptr<Library::BookWriter> writer_; // aborted on destruction if unfinished
        std::string problem_;
    };

    FolderTransferOffer decodeOffer(std::span<const std::uint8_t> body)
    {
        try {
            return FolderTransferOffer::decode(
                std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        } catch (const std::exception& e) {
            throw SessionError(std::string("the offer is not valid: ") + e.what());
        }
    }

    std::uint32_t offerLength(const std::array<std::uint8_t, 4>& header)
    {
        const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16)
            | (std::uint32_t(header[2]) << 8) | header[3];
        if (length == 0 || length > Protocol::maximumOfferBytes)
            throw SessionError("an offer frame of " + std::to_string(length) + " bytes is refused");
        return length;
    }

    void checkGoAhead(std::uint8_t byte)
    {
        if (byte != 0x01)
            throw SessionError("the go-ahead byte is " + std::to_string(byte) + ", not 1");
    }

    asio::awaitable<void> converse(
        Stream& stream, Watchdog& watchdog, const ReceiverBehaviour& behaviour, Library* library, const EventSink& emit)
    {
        std::array<std::uint8_t, 4> header {};
        co_await readExactly(stream, watchdog, header, beforeOffer);
        std::vector<std::uint8_t> body(offerLength(header));
        co_await readExactly(stream, watchdog, body, withinOffer);

        Transfer transfer(decodeOffer(body), behaviour, library, emit);
        transfer.announce();
        if (const auto reason = transfer.decide(); !reason.empty()) {
            const auto reply = statusReply(declinedStatus);
            co_await sendReply(stream, watchdog, reply);
            transfer.declined(reason);
            co_await awaitClose(stream, watchdog);
            co_return;
        }

        const auto accepted = statusReply(acceptedStatus);
        co_await sendReply(stream, watchdog, accepted);
        std::uint8_t goAhead = 0;
        co_await readExactly(stream, watchdog, std::span(&goAhead, 1), beforeGoAhead);
        checkGoAhead(goAhead);

        std::vector<std::uint8_t> piece(pieceBytes);
        for (const auto index : transfer.requests()) {
            const auto request = requestReply(index);
            co_await sendReply(stream, watchdog, request);
            auto remaining = transfer.beginBook(index);
            while (remaining > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, pieceBytes));
                co_await readExactly(stream, watchdog, std::span(piece.data(), n), withinBook);
                transfer.write(std::span<const std::uint8_t>(piece.data(), n));
                remaining -= n;
            }
            transfer.endBook();
        }

        const auto finished = transfer.finish();
        co_await sendReply(stream, watchdog, finished);
        co_await awaitClose(stream, watchdog);
    }

} // namespace

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, asio::ssl::context& context,
    const ReceiverBehaviour& behaviour, Library* library, EventSink emit)
{
    std::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    Stream stream(std::move(socket), context);
    Watchdog watchdog(stream, behaviour.idleDeadline);
    auto failure = [&](const std::string& message) {
        auto line = event("error");
        line["message"] = message;
        emit(line);
    };

    auto connected = event("connection");
    connected["from"] = peer.address().to_string();
    emit(connected);

    std::error_code error;
    watchdog.arm(behaviour.handshakeDeadline);
    co_await stream.async_handshake(Stream::server, asio::redirect_error(asio::use_awaitable, error));
    watchdog.disarm();
    if (error) {
        failure(watchdog.expired() ? "the handshake did not finish in time" : "handshake failed: " + error.message());
        co_return;
    }
    if (!Protocol::isPaired(stream.native_handle())) {
        failure("the sender is not paired");
        co_return;
    }

    try {
        co_await converse(stream, watchdog, behaviour, library, emit);
    } catch (const SessionError& e) {
        failure(e.what());
    } catch (const std::exception& e) {
        failure(e.what());
    }
    stream.lowest_layer().close(ignored);
}

} // namespace tarnquill::receive
