#include "tarnquill-receive/ReceiverSession.h"

#include "tarnquill-receive/BookCommits.h"

#include "controller/FailureMessage.h"
#include "messages/FolderTransferOffer.h"
#include "messages/FolderTransferTotals.h"
#include "platform/TransferError.h"
#include "selection/SourceFolder.h"
#include "transport/Deadline.h"
#include "transport/Frame.h"
#include "transport/LocalTransferProtocol.h"
#include "transport/SenderConversation.h"
#include "transport/TlsStream.h"
#include "transport/Watchdog.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarnquill::receive {

namespace {

    using Stream = vellisto::TlsStream;
    using vellisto::FolderTransferOffer;
    using vellisto::FolderTransferTotals;
    namespace Protocol = vellisto::LocalTransferProtocol;

    // Books are read and written in blocks of this size.
    constexpr std::size_t blockBytes = 1'048'576;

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

    // Every read and write of a session runs against a deadline; when the sender stays silent
    // that long, the socket is closed, which ends the pending operation. One timer keeps them all
    // (see Watchdog): a book costs its request and its reads a reading of the clock each, not a
    // timer set and cancelled for every one of them.
    class Session {
    public:
        Session(Stream& stream, std::chrono::steady_clock::duration idle)
            : stream_(stream)
            , idle_(idle)
            , watchdog_(stream.get_executor(), [&stream] {
                std::error_code ignored;
                stream.lowest_layer().close(ignored);
            })
        {
        }

        Stream& stream() noexcept { return stream_; }

        // Whether `operation` ended before `deadline` (the idle one when none is given). When the
        // deadline passed first, what the operation did is of no account.
        asio::awaitable<bool> timed(asio::awaitable<void> operation) { return timed(idle_, std::move(operation)); }
        asio::awaitable<bool> timed(std::chrono::steady_clock::duration deadline, asio::awaitable<void> operation)
        {
            watchdog_.begin(deadline);
            std::exception_ptr failure;
            try {
                co_await std::move(operation);
            } catch (...) {
                failure = std::current_exception();
            }
            watchdog_.end();
            if (watchdog_.fired())
                co_return false;
            if (failure)
                std::rethrow_exception(failure);
            co_return true;
        }

    private:
        Stream& stream_;
        std::chrono::steady_clock::duration idle_;
        vellisto::Watchdog watchdog_;
    };

    [[noreturn]] void fail(bool inTime, const std::error_code& error, const char* during)
    {
        if (!inTime)
            throw SessionError(std::string("the sender went silent ") + during);
        if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
            throw SessionError(std::string("the sender closed the connection ") + during);
        throw SessionError(std::string(during) + ": " + error.message());
    }

    asio::awaitable<void> read(Stream& stream, std::span<std::uint8_t> bytes, std::error_code& error)
    {
        co_await stream.read(bytes, error);
    }

    asio::awaitable<void> write(Stream& stream, const std::string& bytes, std::error_code& error)
    {
        co_await stream.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), error);
    }

    asio::awaitable<void> readExactly(Session& session, std::span<std::uint8_t> bytes, const char* during)
    {
        std::error_code error;
        auto reading = session.timed(read(session.stream(), bytes, error));
        const bool inTime = co_await std::move(reading);
        if (!inTime || error)
            fail(inTime, error, during);
    }

    asio::awaitable<void> sendReply(Session& session, const nlohmann::json& reply)
    {
        const std::string frame = vellisto::Frame::encode(reply.dump());
        std::error_code error;
        auto writing = session.timed(write(session.stream(), frame, error));
        const bool inTime = co_await std::move(writing);
        if (!inTime || error)
            fail(inTime, error, "while sending a reply");
    }

    // After the last reply the sender closes; give it the time to do so before closing too.
    asio::awaitable<void> awaitClose(Session& session)
    {
        std::uint8_t byte;
        std::error_code error;
        auto closing = [](Stream& stream, std::uint8_t& into, std::error_code& e) -> asio::awaitable<void> {
            co_await stream.async_read_some(asio::buffer(&into, 1), asio::redirect_error(asio::use_awaitable, e));
        };
        auto waiting = session.timed(closing(session.stream(), byte, error));
        co_await std::move(waiting);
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

    // Why the library could not take an offer or a book, in the product's words: the same texts
    // as anywhere else (out of space, no access), never the system's own.
    std::string libraryProblem()
    {
        return vellisto::failureMessage(std::current_exception());
    }

    // Everything about one accepted offer that needs no I/O: the decision, the books and the
    // totals. Kept out of the coroutine so that its frame holds only what crosses a co_await.
    class Transfer {
    public:
        Transfer(FolderTransferOffer offer, const ReceiverBehaviour& behaviour, Library* library, const EventSink& emit,
            const asio::any_io_executor& executor)
            : offer_(std::move(offer))
            , behaviour_(behaviour)
            , library_(library)
            , emit_(emit)
        {
            totals_.skipped = offer_.unsupportedCount;
            if (!behaviour_.discard)
                commits_.emplace(executor);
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
            if (offer_.unsupportedCount < 0
                || offer_.unsupportedCount > vellisto::SourceFolder::maximumUnsupportedCount)
                return "the offer counts " + std::to_string(offer_.unsupportedCount) + " skipped items, not 0 to "
                    + std::to_string(vellisto::SourceFolder::maximumUnsupportedCount);
            if (!behaviour_.discard) {
                try {
                    prepared_ = library_->prepare(offer_);
                } catch (const std::exception&) {
                    return libraryProblem();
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
                } catch (const std::exception&) {
                    problem_ = libraryProblem();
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
            } catch (const std::exception&) {
                problem_ = libraryProblem();
                writer_->abort();
                writer_.reset();
            }
        }

        // The book's bytes have all come. A book stored goes to the commits' threads, which flush it
        // and give it its name while the next book comes in; it is reported once that is done.
        asio::awaitable<void> endBook()
        {
            if (!commits_) {
                report({ .index = current_, .outcome = "discarded", .problem = std::move(problem_) });
                co_return;
            }
            auto handing = commits_->push(current_, std::move(writer_), std::move(problem_));
            co_await std::move(handing);
            reportCommitted();
        }

        // Waits for every book handed over, and reports them.
        asio::awaitable<void> settleBooks()
        {
            if (!commits_)
                co_return;
            auto draining = commits_->drain();
            co_await std::move(draining);
            reportCommitted();
        }

        nlohmann::json finish()
        {
            // Every requested book has been dealt with: the folders made for the offer stay, even
            // empty ones, which the sender listed as they are.
            prepared_.keep();
            auto line = event("finished");
            line["totals"] = totals_.toJSON();
            emit_(line);
            return finishedReply(totals_);
        }

        // A transfer that breaks off still finishes, and reports, the books whose bytes have all
        // come, as it would have before it read on.
        ~Transfer()
        {
            if (!commits_)
                return;
            commits_->settle();
            try {
                reportCommitted();
            } catch (const std::exception&) {
                // Out of memory for an event: the books are stored all the same.
            }
        }
        Transfer(const Transfer&) = delete;
        Transfer& operator=(const Transfer&) = delete;

    private:
        void reportCommitted()
        {
            for (auto& result : commits_->finished())
                report(std::move(result));
        }

        void report(BookCommits::Result result)
        {
            if (!result.problem.empty())
                result.outcome = "failed";
            if (result.outcome == "existing")
                ++totals_.existing;
            else if (result.outcome == "failed")
                ++totals_.failed;
            else
                ++totals_.added;

            const auto& file = offer_.files[result.index];
            auto book = event("book");
            book["index"] = result.index;
            book["path"] = file.path;
            book["bytes"] = file.byteCount;
            book["outcome"] = result.outcome;
            if (!result.problem.empty())
                book["reason"] = result.problem;
            emit_(book);
        }

        FolderTransferOffer offer_;
        const ReceiverBehaviour& behaviour_;
        Library* library_;
        const EventSink& emit_;
        FolderTransferTotals totals_;
        std::size_t current_ = 0;
        // Before the writer, so that a transfer that breaks off removes its unfinished book first,
        // and then the folders it made that are still empty.
        Library::Preparation prepared_;
        std::unique_ptr<Library::BookWriter> writer_; // aborted on destruction if unfinished
        std::string problem_;
        std::optional<BookCommits> commits_; // unless books are discarded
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

    std::uint32_t offerLength(const std::array<std::uint8_t, vellisto::Frame::headerBytes>& header)
    {
        const std::uint32_t length = vellisto::Frame::declaredLength(header);
        if (length == 0 || length > Protocol::maximumOfferBytes)
            throw SessionError("an offer frame of " + std::to_string(length) + " bytes is refused");
        return length;
    }

    void checkGoAhead(std::uint8_t byte)
    {
        if (byte != vellisto::SenderConversation::goAhead)
            throw SessionError("the go-ahead byte is " + std::to_string(byte) + ", not 1");
    }

    // The library takes one transfer at a time; offers that arrive meanwhile wait their turn in
    // order of arrival. Like every connection, it lives on the server's one thread.
    class Turn;
    struct Turnstile {
        bool taken = false;
        std::list<Turn*> waiting;
    };

    // One connection as the server keeps account of it, listed with the others in order of
    // arrival, so that the oldest can be dropped when room is needed: every connection but the
    // one in a transfer may be. Paired connections are also listed, in the order they were
    // paired, until their turn comes.
    class Connection {
    public:
        // `droppedCount` counts the listed connections that were dropped.
        Connection(std::list<Connection*>& all, std::size_t& droppedCount, Stream& stream)
            : all_(all)
            , droppedCount_(droppedCount)
            , stream_(stream)
        {
            place_ = all_.insert(all_.end(), this);
        }
        ~Connection()
        {
            leaveWaiting();
            all_.erase(place_);
            if (dropped())
                --droppedCount_;
        }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // Ends the connection at once: its pending read or write fails, or its wait for a turn
        // ends. `why` is what its "error" event says.
        void drop(std::string why);

        bool dropped() const noexcept { return !droppedBecause_.empty(); }
        const std::string& droppedBecause() const noexcept { return droppedBecause_; }
        bool inTransfer() const noexcept { return inTransfer_; }

        void joinWaiting(std::list<Connection*>& waiting)
        {
            waiting_ = &waiting;
            waitingPlace_ = waiting.insert(waiting.end(), this);
        }
        void leaveWaiting()
        {
            if (waiting_)
                waiting_->erase(waitingPlace_);
            waiting_ = nullptr;
        }

        // Whether it was paired when `waitingConnections` already waited with no room to make:
        // its offer is declined as busy if it would have to wait.
        bool overBound = false;
        // Whether its offer has arrived.
        bool offered = false;

    private:
        friend class Turn;

        std::list<Connection*>& all_;
        std::size_t& droppedCount_;
        Stream& stream_;
        std::list<Connection*>::iterator place_;
        std::list<Connection*>* waiting_ = nullptr;
        std::list<Connection*>::iterator waitingPlace_;
        std::string droppedBecause_;
        bool inTransfer_ = false;
        Turn* turn_ = nullptr; // while its offer waits for the library or holds it
    };

    // One connection's turn at the library: waited for at most once, and given back when released
    // or destroyed, to the offer that has waited longest.
    class Turn {
    public:
        Turn(Turnstile& turnstile, Connection& connection) : turnstile_(turnstile), connection_(connection)
        {
            connection_.turn_ = this;
        }
        ~Turn()
        {
            release();
            leaveQueue();
            connection_.turn_ = nullptr;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        // Whether another transfer holds the library now.
        bool mustWait() const noexcept { return turnstile_.taken; }
        // How many offers wait behind it.
        std::size_t queued() const noexcept { return turnstile_.waiting.size(); }

        // True once the turn is ours; false when `deadline` passed first or the connection was
        // dropped meanwhile.
        asio::awaitable<bool> take(vellisto::Deadline deadline)
        {
            if (!turnstile_.taken) {
                turnstile_.taken = true;
                hold();
                co_return true;
            }
            // Woken early by release(), which hands the turn over, or by abandon().
            timer_.emplace(co_await asio::this_coro::executor, deadline);
            place_ = turnstile_.waiting.insert(turnstile_.waiting.end(), this);
            std::error_code ignored;
            co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (!held_) {
                leaveQueue();
                const auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none)
                    throw std::system_error(asio::error::operation_aborted);
            }
            co_return held_;
        }

        void release()
        {
            if (!held_)
                return;
            held_ = false;
            connection_.inTransfer_ = false;
            if (turnstile_.waiting.empty()) {
                turnstile_.taken = false;
                return;
            }
            Turn* next = turnstile_.waiting.front();
            turnstile_.waiting.pop_front();
            next->place_.reset();
            next->hold();
            next->timer_->cancel();
        }

        // Gives up waiting: take() returns false at once.
        void abandon()
        {
            if (!place_)
                return;
            leaveQueue();
            timer_->cancel();
        }

    private:
        void hold()
        {
            held_ = true;
            connection_.inTransfer_ = true;
            connection_.leaveWaiting();
        }
        void leaveQueue()
        {
            if (place_)
                turnstile_.waiting.erase(*place_);
            place_.reset();
        }

        Turnstile& turnstile_;
        Connection& connection_;
        bool held_ = false;
        std::optional<std::list<Turn*>::iterator> place_; // while waiting
        std::optional<asio::steady_timer> timer_;
    };

    void Connection::drop(std::string why)
    {
        if (dropped() || inTransfer_)
            return;
        droppedBecause_ = std::move(why);
        ++droppedCount_;
        leaveWaiting();
        std::error_code ignored;
        stream_.lowest_layer().close(ignored);
        if (turn_)
            turn_->abandon();
    }

    // Drops up to `count` of the oldest connections not in a transfer; returns how many.
    std::size_t dropOldest(std::list<Connection*>& all, std::size_t count, const std::string& why)
    {
        std::size_t done = 0;
        // Dropping takes nobody off the list (each leaves it when its coroutine ends), so the
        // walk stays valid.
        for (auto* connection : all) {
            if (done == count)
                break;
            if (connection->dropped() || connection->inTransfer())
                continue;
            connection->drop(why);
            ++done;
        }
        return done;
    }

    // Why an offer that would have to wait is declined when the queue is full.
    std::string busy(const ReceiverBehaviour& behaviour)
    {
        return "busy: " + std::to_string(behaviour.waitingConnections)
            + " paired connections already wait for their turn";
    }

    // The offer frame, held as it arrives: a sender that declares a long offer and sends little
    // of it makes the receiver hold about what it sent. The bytes go with this coroutine's frame,
    // before the offer waits for its turn.
    asio::awaitable<FolderTransferOffer> readOffer(Session& session)
    {
        std::array<std::uint8_t, vellisto::Frame::headerBytes> header {};
        co_await readExactly(session, header, beforeOffer);
        vellisto::Frame::Body body(offerLength(header));
        while (!body.complete()) {
            const auto space = body.space();
            co_await readExactly(session, space, withinOffer);
            body.received(space.size());
        }
        co_return decodeOffer(body.bytes());
    }

    asio::awaitable<void> converse(Session& session, const ReceiverBehaviour& behaviour, Library* library,
        const EventSink& emit, Turnstile& turnstile, Connection& connection)
    {
        auto reading = readOffer(session);
        auto offer = co_await std::move(reading);
        connection.offered = true;

        // Declared first, so that a transfer that breaks off has removed its unfinished book
        // before the next one starts.
        Turn turn(turnstile, connection);
        const auto executor = co_await asio::this_coro::executor;
        Transfer transfer(std::move(offer), behaviour, library, emit, executor);
        transfer.announce();
        std::string reason;
        if (turn.mustWait() && connection.overBound) {
            reason = busy(behaviour);
        } else {
            if (turn.mustWait())
                emit(event("waiting"));
            const bool ours = co_await turn.take(behaviour.turnDeadline);
            if (connection.dropped())
                throw SessionError(connection.droppedBecause());
            reason = ours ? transfer.decide() : "another transfer did not end in time";
        }
        if (!reason.empty()) {
            const auto reply = statusReply(declinedStatus);
            co_await sendReply(session, reply);
            transfer.declined(reason);
            turn.release();
            co_await awaitClose(session);
            co_return;
        }

        const auto accepted = statusReply(acceptedStatus);
        co_await sendReply(session, accepted);
        std::uint8_t goAhead = 0;
        co_await readExactly(session, std::span(&goAhead, 1), beforeGoAhead);
        checkGoAhead(goAhead);

        std::vector<std::uint8_t> block(blockBytes);
        for (const auto index : transfer.requests()) {
            const auto request = requestReply(index);
            co_await sendReply(session, request);
            auto remaining = transfer.beginBook(index);
            while (remaining > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, blockBytes));
                co_await readExactly(session, std::span(block.data(), n), withinBook);
                transfer.write(std::span<const std::uint8_t>(block.data(), n));
                remaining -= n;
            }
            auto ending = transfer.endBook();
            co_await std::move(ending);
        }

        auto settling = transfer.settleBooks();
        co_await std::move(settling);
        const auto finished = transfer.finish();
        co_await sendReply(session, finished);
        turn.release();
        co_await awaitClose(session);
    }

    // A connection in its handshake, listed oldest first with the others. Nobody there has shown
    // the key yet, so nobody may hold up the server: past the bound, the oldest is dropped to make
    // room for the newest.
    class PendingHandshake {
    public:
        PendingHandshake(std::list<PendingHandshake*>& pending, std::size_t bound, Stream& stream)
            : pending_(pending)
            , stream_(stream)
        {
            while (!pending_.empty() && pending_.size() >= bound)
                pending_.front()->drop();
            place_ = pending_.insert(pending_.end(), this);
        }
        ~PendingHandshake()
        {
            if (!dropped_)
                pending_.erase(place_);
        }
        PendingHandshake(const PendingHandshake&) = delete;
        PendingHandshake& operator=(const PendingHandshake&) = delete;

        bool dropped() const noexcept { return dropped_; }

    private:
        // Closing the socket ends the pending handshake at once.
        void drop()
        {
            dropped_ = true;
            pending_.erase(place_);
            std::error_code ignored;
            stream_.lowest_layer().close(ignored);
        }

        std::list<PendingHandshake*>& pending_;
        Stream& stream_;
        std::list<PendingHandshake*>::iterator place_;
        bool dropped_ = false;
    };

    // What the connections of one server share; kept alive by each of them.
    struct Reception {
        Reception(asio::ssl::context& c, const ReceiverBehaviour& b, Library* l, EventSink e)
            : context(c)
            , behaviour(b)
            , library(l)
            , emit(std::move(e))
        {
        }

        asio::ssl::context& context;
        const ReceiverBehaviour& behaviour;
        Library* library;
        EventSink emit;
        std::list<PendingHandshake*> handshakes;
        Turnstile turnstile;
        // Every connection, in order of arrival, and the paired ones waiting for their turn.
        std::list<Connection*> all;
        std::size_t dropped = 0; // of those, closed already
        std::list<Connection*> waiting;
        // One stop signal for each connection being served.
        std::list<std::shared_ptr<asio::cancellation_signal>> connections;
    };

    asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, std::shared_ptr<Reception> reception)
    {
        const ReceiverBehaviour& behaviour = reception->behaviour;
        const EventSink& emit = reception->emit;
        std::error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        // Each reply goes out at once: without no-delay a request would wait for the sender's
        // delayed acknowledgement of the book before it.
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        Stream stream(std::move(socket), reception->context);
        Connection connection(reception->all, reception->dropped, stream);
        Session session(stream, behaviour.idleDeadline);
        // A dropped connection says why it was dropped, whatever its last operation made of it.
        auto failure = [&](const std::string& message) {
            auto line = event("error");
            line["message"] = connection.dropped() ? connection.droppedBecause() : message;
            emit(line);
        };

        auto connected = event("connection");
        connected["from"] = peer.address().to_string();
        emit(connected);

        std::error_code error;
        auto handshake = [](Stream& s, std::error_code& e) -> asio::awaitable<void> {
            co_await s.async_handshake(Stream::server, asio::redirect_error(asio::use_awaitable, e));
        };
        bool inTime = false;
        bool dropped = false;
        {
            PendingHandshake pending(reception->handshakes, behaviour.pendingHandshakes, stream);
            auto handshaking = session.timed(behaviour.handshakeDeadline, handshake(stream, error));
            inTime = co_await std::move(handshaking);
            dropped = pending.dropped();
        }
        if (dropped) {
            failure("dropped in the handshake to make room: at most " + std::to_string(behaviour.pendingHandshakes)
                + " connections may wait for theirs");
            co_return;
        }
        if (!inTime) {
            failure("the handshake did not finish in time");
            co_return;
        }
        if (error) {
            failure("handshake failed: " + error.message());
            co_return;
        }
        if (!Protocol::isPaired(stream.native_handle())) {
            failure("the sender is not paired");
            co_return;
        }

        // Room among the paired connections that wait: the oldest that has not sent its offer
        // has asked for nothing yet and makes way; when every one has, this one is over the bound.
        auto& waiting = reception->waiting;
        if (waiting.size() >= behaviour.waitingConnections) {
            const auto silent
                = std::find_if(waiting.begin(), waiting.end(), [](const Connection* other) { return !other->offered; });
            if (silent != waiting.end()) {
                (*silent)->drop("dropped to make room: at most " + std::to_string(behaviour.waitingConnections)
                    + " paired connections may wait for their turn, and this one had sent no offer");
                // The one dropped says so before this one goes on: its read ends in the next turn,
                // and this offer may be there already.
                const auto executor = co_await asio::this_coro::executor;
                co_await asio::post(executor, asio::use_awaitable);
            } else {
                connection.overBound = true;
            }
        }
        if (!connection.overBound)
            connection.joinWaiting(waiting);

        try {
            co_await converse(session, behaviour, reception->library, emit, reception->turnstile, connection);
        } catch (const SessionError& e) {
            failure(e.what());
        } catch (const std::exception& e) {
            failure(e.what());
        }
        stream.lowest_layer().close(ignored);
    }

    // Descriptors the process may have open, and how many it has now.
    std::size_t descriptorLimit()
    {
        rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return SIZE_MAX;
        return static_cast<std::size_t>(limit.rlim_cur);
    }

    std::size_t descriptorsInUse()
    {
        std::error_code error;
        std::size_t count = 0;
        for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
             it.increment(error))
            ++count;
        // Less the one the listing itself held.
        return count > 0 ? count - 1 : 0;
    }

    bool outOfDescriptors(const std::error_code& error)
    {
        // asio reports them in its own system category, which maps to no generic condition.
        const auto inSystem = asio::error::make_error_code(static_cast<asio::error::basic_errors>(ENFILE));
        return error == asio::error::no_descriptors || error == inSystem;
    }

} // namespace

asio::awaitable<void> acceptConnections(asio::ip::tcp::acceptor& acceptor, asio::ssl::context& context,
    const ReceiverBehaviour& behaviour, Library* library, EventSink emit)
{
    auto reception = std::make_shared<Reception>(context, behaviour, library, std::move(emit));
    // Connections may use what is neither in use now nor kept free.
    const std::size_t limit = descriptorLimit();
    const std::size_t inUse = descriptorsInUse();
    const std::size_t headroom = behaviour.descriptorHeadroom;
    const std::string noDescriptor = "dropped to make room: no descriptor was left for a new connection";
    const std::string headroomKept
        = "dropped to make room: " + std::to_string(headroom) + " descriptors are kept free for the library";
    asio::steady_timer pause(acceptor.get_executor());
    try {
        for (;;) {
            std::error_code error;
            auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
            if (outOfDescriptors(error)) {
                // The waiting connection stays in the backlog. Free the headroom again, and give
                // the ones dropped a moment to close before trying once more.
                dropOldest(reception->all, std::max<std::size_t>(headroom, 1), noDescriptor);
                pause.expires_after(behaviour.acceptPause);
                co_await pause.async_wait(asio::use_awaitable);
                continue;
            }
            if (error)
                throw std::system_error(error);
            // Those dropped have closed their sockets already, though their coroutines may not
            // have ended yet.
            const auto open = reception->connections.size() - reception->dropped;
            if (limit != SIZE_MAX && inUse + open + 1 + headroom > limit)
                dropOldest(reception->all, 1, headroomKept);
            auto stop = std::make_shared<asio::cancellation_signal>();
            auto place = reception->connections.insert(reception->connections.end(), stop);
            // A connection's failure is its own: it has been reported, and the server goes on.
            asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), reception),
                asio::bind_cancellation_slot(stop->slot(),
                    [reception, place, stop](std::exception_ptr) { reception->connections.erase(place); }));
        }
    } catch (...) {
        // Stopped, or the listening socket failed: every connection ends with the server.
        const auto connections = reception->connections;
        for (const auto& connection : connections)
            connection->emit(asio::cancellation_type::terminal);
        throw;
    }
}

} // namespace tarnquill::receive
