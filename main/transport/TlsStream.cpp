#include "transport/TlsStream.h"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sched.h>

#include <algorithm>
#include <new>

namespace vellisto {

namespace {

    bool wouldBlock(const std::error_code& error)
    {
        return error == asio::error::would_block || error == asio::error::try_again;
    }

    // Room for the records of one batch: each record of up to 16 KiB adds its header, nonce and
    // tag.
    constexpr std::size_t batchRoom = TlsStream::batchBytes + 4096;

} // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket))
    , ssl_(SSL_new(context.native_handle()))
{
    if (!ssl_)
        throw std::bad_alloc();
    BIO* bio = BIO_new(method());
    if (!bio) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    // OpenSSL reads each record's header and body from `in_`, which takes from the socket as much
    // as has arrived. (Its own read-ahead would do the same, but moves the rest of its buffer to
    // the front for every record it takes.)
    in_.resize(readAheadBytes);
    out_.reserve(batchRoom);
}

TlsStream::~TlsStream()
{
    SSL_free(ssl_);
}

// The stream's own BIO, used for both directions: reading serves OpenSSL from `in_`, which the
// stream fills from the socket whenever it runs empty (fill); writing appends the records to
// `out_` (or to the records being sealed), which the stream then hands to the socket.

BIO_METHOD* TlsStream::method()
{
    static BIO_METHOD* const shared = [] {
        BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vellisto TLS socket");
        if (!created)
            throw std::bad_alloc();
        BIO_meth_set_write_ex(created, &TlsStream::bioWrite);
        BIO_meth_set_read_ex(created, &TlsStream::bioRead);
        BIO_meth_set_ctrl(created, &TlsStream::bioControl);
        return created;
    }();
    return shared;
}

int TlsStream::bioWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written)
{
    auto& self = *static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *written = 0;
    try {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        auto& into = self.sealing_ ? *self.sealing_ : self.out_;
        into.insert(into.end(), bytes, bytes + length);
    } catch (...) {
        return 0; // out of memory: OpenSSL fails the write
    }
    *written = length;
    return 1;
}

int TlsStream::bioRead(BIO* bio, char* data, std::size_t length, std::size_t* read)
{
    auto& self = *static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *read = 0;
    if (self.inBegin_ == self.inEnd_) {
        // Nothing taken from the socket is left: the stream reads it (fill) and OpenSSL tries
        // again, unless the socket has ended or failed.
        if (!self.ended_ && !self.socketError_)
            BIO_set_retry_read(bio);
        return 0;
    }
    const std::size_t n = std::min(length, self.inEnd_ - self.inBegin_);
    std::copy_n(self.in_.data() + self.inBegin_, n, reinterpret_cast<std::uint8_t*>(data));
    self.inBegin_ += n;
    *read = n;
    return 1;
}

asio::awaitable<void> TlsStream::fill(std::error_code& error)
{
    // What has arrived, if anything has; else the socket is polled for a moment before the wait.
    // The clock is read once the socket is found empty, and then every few tries only: a try is
    // a system call of about a microsecond, and reading the clock after each one was a tenth of
    // a sender's time. Between tries the thread yields its core: on a busy machine the peer whose
    // answer it waits for may be waiting for that very core, and a poll that keeps it delays the
    // answer (small books with every core busy took three to five times as long); on an idle one
    // the yield returns at once.
    constexpr unsigned triesPerLook = 16;
    std::size_t n = socket_.read_some(asio::buffer(in_), error);
    if (wouldBlock(error)) {
        const auto until = std::chrono::steady_clock::now() + pollBeforeWaiting;
        for (unsigned tries = 1; wouldBlock(error); ++tries) {
            if (tries % triesPerLook == 0 && std::chrono::steady_clock::now() >= until)
                break;
            sched_yield();
            n = socket_.read_some(asio::buffer(in_), error);
        }
    }
    if (wouldBlock(error)) {
        n = co_await socket_.async_read_some(asio::buffer(in_), asio::redirect_error(asio::use_awaitable, error));
    }
    inBegin_ = 0;
    inEnd_ = error ? 0 : n;
    if (error == asio::error::eof) {
        ended_ = true; // OpenSSL learns of the end from the BIO
        error.clear();
    } else if (error) {
        socketError_ = error;
    }
}

long TlsStream::bioControl(BIO* bio, int command, long, void*)
{
    const auto& self = *static_cast<const TlsStream*>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1; // the stream writes `out_` itself
    case BIO_CTRL_EOF:
        return self.ended_ && self.inBegin_ == self.inEnd_ ? 1 : 0;
    case BIO_CTRL_PENDING:
        return static_cast<long>(self.inEnd_ - self.inBegin_);
    default:
        return 0;
    }
}

TlsStream::Want TlsStream::wantOf(int result, std::error_code& error)
{
    const int reason = SSL_get_error(ssl_, result);
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    switch (reason) {
    case SSL_ERROR_WANT_READ:
        return Want::read;
    case SSL_ERROR_ZERO_RETURN:
        error = asio::error::eof;
        return Want::failed;
    case SSL_ERROR_SSL:
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            error = asio::ssl::error::stream_truncated;
        else if (socketError_)
            error = socketError_;
        else
            error = std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
        return Want::failed;
    default:
        // A failure of the socket under OpenSSL, or its end without a closing alert.
        error = socketError_ ? socketError_ : std::error_code(asio::ssl::error::stream_truncated);
        return Want::failed;
    }
}

asio::awaitable<void> TlsStream::handshake(handshake_type type, std::error_code& error)
{
    error.clear();
    socket_.non_blocking(true, error); // the BIO's reads must never wait
    if (error)
        co_return;
    if (type == client)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_);
        std::error_code failure;
        const Want want = result == 1 ? Want::nothing : wantOf(result, failure);
        // What the handshake wrote goes out first, the alert of a failed one included.
        std::error_code written;
        co_await flush(written);
        if (want == Want::failed) {
            error = failure;
            co_return;
        }
        if (written) {
            error = written;
            co_return;
        }
        if (want == Want::nothing)
            co_return;
        co_await fill(error);
        if (error)
            co_return;
    }
}

TlsStream::Want TlsStream::drain(std::span<std::uint8_t> bytes, std::size_t& got, std::error_code& error)
{
    while (got < bytes.size()) {
        ERR_clear_error();
        std::size_t n = 0;
        const int result = SSL_read_ex(ssl_, bytes.data() + got, bytes.size() - got, &n);
        if (result != 1)
            return wantOf(result, error);
        got += n;
    }
    return Want::nothing;
}

asio::awaitable<std::size_t> TlsStream::readSome(std::span<std::uint8_t> bytes, std::error_code& error)
{
    error.clear();
    if (bytes.empty())
        co_return 0;
    for (;;) {
        if (failed_) {
            error = failed_;
            co_return 0;
        }
        std::size_t got = 0;
        std::error_code failure;
        if (drain(bytes, got, failure) == Want::failed)
            failed_ = failure; // reported now, or on the next call when bytes came first
        if (got > 0)
            co_return got;
        if (failed_)
            continue;
        co_await fill(error);
        if (error)
            co_return 0;
    }
}

asio::awaitable<std::size_t> TlsStream::read(std::span<std::uint8_t> bytes, std::error_code& error)
{
    error.clear();
    std::size_t got = 0;
    while (got < bytes.size()) {
        const std::size_t n = co_await readSome(bytes.subspan(got), error);
        if (error)
            break;
        got += n;
    }
    co_return got;
}

asio::awaitable<void> TlsStream::flush(std::error_code& error)
{
    co_await writeAll(out_, error);
    out_.clear();
}

asio::awaitable<void> TlsStream::writeAll(std::span<const std::uint8_t> bytes, std::error_code& error)
{
    error.clear();
    std::size_t sent = 0;
    if (!bytes.empty()) {
        sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
        if (wouldBlock(error)) {
            error.clear();
            sent = 0;
        }
    }
    if (!error && sent < bytes.size()) {
        co_await asio::async_write(socket_, asio::buffer(bytes.data() + sent, bytes.size() - sent),
            asio::redirect_error(asio::use_awaitable, error));
    }
}

bool TlsStream::seal(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& records, std::error_code& error)
{
    error.clear();
    records.clear();
    sealing_ = &records;
    for (std::size_t done = 0; done < bytes.size();) {
        ERR_clear_error();
        std::size_t sealed = 0;
        const int result = SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &sealed);
        if (result != 1) {
            wantOf(result, error);
            if (!error)
                error = asio::ssl::error::stream_truncated;
            break;
        }
        done += sealed;
    }
    sealing_ = nullptr;
    return !error;
}

asio::awaitable<void> TlsStream::writeSealed(std::span<const std::uint8_t> records, std::error_code& error)
{
    co_await writeAll(records, error);
}

asio::awaitable<void> TlsStream::write(std::span<const std::uint8_t> bytes, std::error_code& error)
{
    error.clear();
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t batch = std::min(batchBytes, bytes.size() - done);
        ERR_clear_error();
        std::size_t sealed = 0;
        const int result = SSL_write_ex(ssl_, bytes.data() + done, batch, &sealed);
        if (result != 1) {
            wantOf(result, error);
            if (!error)
                error = asio::ssl::error::stream_truncated;
            out_.clear();
            co_return;
        }
        done += sealed;
        co_await flush(error);
        if (error)
            co_return;
    }
}

asio::awaitable<TlsStream::Outcome> TlsStream::handshakeOutcome(handshake_type type)
{
    Outcome outcome;
    co_await handshake(type, outcome.error);
    co_return outcome;
}

asio::awaitable<TlsStream::Outcome> TlsStream::readSomeOutcome(asio::mutable_buffer bytes)
{
    Outcome outcome;
    outcome.bytes = co_await readSome(std::span(static_cast<std::uint8_t*>(bytes.data()), bytes.size()), outcome.error);
    co_return outcome;
}

asio::awaitable<TlsStream::Outcome> TlsStream::writeOutcome(asio::const_buffer bytes)
{
    Outcome outcome;
    co_await write(std::span(static_cast<const std::uint8_t*>(bytes.data()), bytes.size()), outcome.error);
    outcome.bytes = outcome.error ? 0 : bytes.size();
    co_return outcome;
}

} // namespace vellisto
