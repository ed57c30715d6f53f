#pragma once

// Shared pieces of the transport tests: a test key, a bounded coroutine runner, a child
// process with pipes, and a scripted TLS peer on loopback that misbehaves on cue.

#include "transport/LocalTransferProtocol.h"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vellisto::test {

using Key = std::array<std::uint8_t, 32>;

inline Key testKey(std::uint8_t first = 0)
{
    Key key {};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(first + i * 7);
    return key;
}

// Runs `work` on `io` until it ends or `bound` passes; a hung coroutine fails the test instead
// of the whole run. Rethrows what the coroutine threw.
template<typename T>
T run(asio::io_context& io, asio::awaitable<T> work, std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    std::optional<std::exception_ptr> outcome;
    std::optional<T> value;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T result) {
        outcome = error;
        if (!error)
            value = std::move(result);
    });
    io.restart();
    io.run_for(bound);
    if (!outcome)
        throw std::runtime_error("coroutine did not finish in time");
    if (*outcome)
        std::rethrow_exception(*outcome);
    return std::move(*value);
}

inline void run(
    asio::io_context& io, asio::awaitable<void> work, std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    auto wrapped = [](asio::awaitable<void> w) -> asio::awaitable<int> {
        co_await std::move(w);
        co_return 0;
    };
    run<int>(io, wrapped(std::move(work)), bound);
}

// A child process whose standard input and output are pipes to the test.
class Process {
public:
    explicit Process(std::vector<std::string> arguments, bool captureStderr = false);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // One line of standard output without its newline; nullopt at end of output or time-out.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything the process writes until it ends or the time-out passes.
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void write(std::string_view bytes);
    void closeInput();
    // Sends `signal` and waits; returns the exit status as waitpid reports it.
    int stop(int signal = 15);
    int wait();
    int pid() const noexcept { return pid_; }

private:
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// A TLS peer on 127.0.0.1 that accepts one connection and runs a script on it in a thread of
// its own. With `handshake` false the script gets the plain TCP socket (ssl is null).
class ScriptedPeer {
public:
    struct Options {
        std::optional<Key> key = testKey();
        bool handshake = true;
    };
    using Script = std::function<void(SSL* ssl, int socket)>;

    explicit ScriptedPeer(Script script);
    ScriptedPeer(Options options, Script script);
    ~ScriptedPeer();

    std::uint16_t port() const noexcept { return port_; }
    // Waits for the script to end; true when it did and threw nothing (failures are recorded).
    bool join();
    // What the script reported (its assertion failures, or the handshake's outcome).
    std::string failure() const { return failure_; }
    bool handshakeSucceeded() const noexcept { return handshakeSucceeded_; }

    // Helpers for scripts.
    static std::vector<std::uint8_t> readExactly(SSL* ssl, std::size_t count); // shorter at end of stream
    static void writeAll(SSL* ssl, std::span<const std::uint8_t> bytes);
    static void writeAll(SSL* ssl, std::string_view bytes);
    static void sendReply(SSL* ssl, std::string_view json); // with its four-byte header
    static std::string readOffer(SSL* ssl); // header and body
    // Blocks until the other end closes; returns the bytes that arrived meanwhile.
    static std::vector<std::uint8_t> readUntilClosed(SSL* ssl);
    // Makes the connection end with a reset (no closing alert, no FIN) once the script returns,
    // as a receiver that is killed or loses its network looks to the sender.
    static void resetOnClose(int socket);

    // True once the script has returned and the connection is closed.
    bool ended() const noexcept { return ended_.load(); }

private:
    Options options_;
    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string failure_;
    bool handshakeSucceeded_ = false;
    bool joined_ = false;
    std::atomic<bool> ended_ { false };
};

} // namespace vellisto::test
