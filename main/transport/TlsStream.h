#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace vellisto {

// TLS over one TCP socket, for both ends of a conversation, with OpenSSL moving the bytes:
//
// - writes gather their records: the records of up to `batchBytes` of data go to the socket in
//   one write, where a TLS stream that writes each record on its own makes a system call (and
//   a turn of the event loop) per 16 KiB;
// - reads take what the socket holds, up to `readAheadBytes` at once, and serve every record in
//   it before looking at the socket again.
//
// Everything but `seal` runs on the socket's executor, one read and one write at a time.
// Failures are reported as asio reports them: asio::error::eof once the peer closed the session,
// asio::ssl::error::stream_truncated when the connection ended without that, the socket's own
// error, or OpenSSL's in asio's ssl category. After a failure only closing makes sense.
//
// The asio-style forms (async_handshake, async_read_some, async_write_some) let the stream stand
// where an asio::ssl::stream stood; the coroutine forms are the ones to use in a loop.
class TlsStream {
public:
    enum handshake_type { client, server };
    using executor_type = asio::ip::tcp::socket::executor_type;
    using lowest_layer_type = asio::ip::tcp::socket;

    static constexpr std::size_t batchBytes = 262'144;
    static constexpr std::size_t readAheadBytes = 262'144;
    // A peer on a local link usually answers within some tens of microseconds, less than the
    // kernel takes to put a waiting thread to sleep and wake it again (about 40 microseconds
    // each way on a virtual machine, once per request and per book). So a read that finds
    // nothing polls the socket this long before it waits.
    static constexpr std::chrono::microseconds pollBeforeWaiting { 100 };

    // The socket may still be closed (connected later through lowest_layer()).
    TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    asio::ip::tcp::socket& lowest_layer() noexcept { return socket_; }
    asio::ip::tcp::socket& next_layer() noexcept { return socket_; }
    struct ssl_st* native_handle() const noexcept { return ssl_; }

    // Completes the handshake on the connected socket.
    asio::awaitable<void> handshake(handshake_type type, std::error_code& error);

    // At least one byte (unless `bytes` is empty), and as many more as have already arrived.
    asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> bytes, std::error_code& error);

    // All of `bytes` unless the stream fails first; returns how many were read.
    asio::awaitable<std::size_t> read(std::span<std::uint8_t> bytes, std::error_code& error);

    // Sends all of `bytes`.
    asio::awaitable<void> write(std::span<const std::uint8_t> bytes, std::error_code& error);

    // The same in two steps: `seal` turns `bytes` into the records that carry them, in `records`
    // (replacing what it held), and `writeSealed` sends such records. Records are written in the
    // order they were sealed, each once, or the stream is closed. `seal` may run on any thread,
    // alongside a writeSealed of earlier records but alongside nothing else of this stream; it
    // returns false (with the error) when the stream has failed.
    bool seal(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& records, std::error_code& error);
    asio::awaitable<void> writeSealed(std::span<const std::uint8_t> records, std::error_code& error);

    template<class Token> auto async_handshake(handshake_type type, Token&& token)
    {
        return launch<void(std::error_code)>(std::forward<Token>(token), handshakeOutcome(type));
    }

    template<class MutableBuffers, class Token> auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return launch<void(std::error_code, std::size_t)>(
            std::forward<Token>(token), readSomeOutcome(*asio::buffer_sequence_begin(buffers)));
    }

    template<class ConstBuffers, class Token> auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return launch<void(std::error_code, std::size_t)>(
            std::forward<Token>(token), writeOutcome(*asio::buffer_sequence_begin(buffers)));
    }

private:
    struct Outcome {
        std::error_code error;
        std::size_t bytes = 0;
    };
    asio::awaitable<Outcome> handshakeOutcome(handshake_type type);
    asio::awaitable<Outcome> readSomeOutcome(asio::mutable_buffer bytes);
    asio::awaitable<Outcome> writeOutcome(asio::const_buffer bytes);

    // Runs `body` on the socket's executor and completes the handler with its outcome, with the
    // handler's cancellation slot reaching the body.
    template<class Signature, class Token> auto launch(Token&& token, asio::awaitable<Outcome> body)
    {
        return asio::async_initiate<Token, Signature>(
            [this](auto handler, asio::awaitable<Outcome> operation) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto executor = asio::get_associated_executor(handler, socket_.get_executor());
                asio::co_spawn(socket_.get_executor(), std::move(operation),
                    asio::bind_cancellation_slot(slot,
                        asio::bind_executor(executor,
                            [handler = std::move(handler)](std::exception_ptr failure, Outcome outcome) mutable {
                                if (failure && !outcome.error)
                                    outcome.error = std::make_error_code(std::errc::not_enough_memory);
                                if constexpr (std::is_same_v<Signature, void(std::error_code)>)
                                    std::move(handler)(outcome.error);
                                else
                                    std::move(handler)(outcome.error, outcome.bytes);
                            })));
            },
            token, std::move(body));
    }

    // What a failed OpenSSL call means; call at once, before anything else touches OpenSSL on
    // this thread.
    enum class Want { nothing, read, failed };
    Want wantOf(int result, std::error_code& error);

    // Takes from the socket what has arrived, waiting until something has (polling first for
    // `pollBeforeWaiting`); after the end of the stream, the BIO reports it to OpenSSL.
    asio::awaitable<void> fill(std::error_code& error);

    // Takes whatever OpenSSL has decrypted or can decrypt without waiting.
    Want drain(std::span<std::uint8_t> bytes, std::size_t& got, std::error_code& error);

    // Writes the gathered records: what the socket takes at once, then the rest when it can.
    asio::awaitable<void> flush(std::error_code& error);
    asio::awaitable<void> writeAll(std::span<const std::uint8_t> bytes, std::error_code& error);

    static struct bio_method_st* method();
    static int bioWrite(struct bio_st* bio, const char* data, std::size_t length, std::size_t* written);
    static int bioRead(struct bio_st* bio, char* data, std::size_t length, std::size_t* read);
    static long bioControl(struct bio_st* bio, int command, long number, void* pointer);

    asio::ip::tcp::socket socket_;
    struct ssl_st* ssl_ = nullptr;
    std::vector<std::uint8_t> in_; // what the socket gave and OpenSSL has not yet taken
    std::size_t inBegin_ = 0;
    std::size_t inEnd_ = 0;
    std::vector<std::uint8_t> out_; // records waiting for the socket
    std::vector<std::uint8_t>* sealing_ = nullptr; // where seal() gathers records instead
    std::error_code socketError_; // why the socket could not be read, for OpenSSL's caller
    bool ended_ = false; // the socket reported the end of the stream
    std::error_code failed_; // how reading ended, once it has
};

} // namespace vellisto
