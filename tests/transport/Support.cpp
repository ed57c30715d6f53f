/*
 * Starts child processes wired to the test by two pipes, and serves one loopback TCP connection
 * from a background thread, with TLS on top if asked. A child's output goes through one buffer
 * that both reading methods share, so text left by a line read is handed to a later full read. The
 * child's wait status is stored once it is collected, and later stops and waits answer from it.
 * The peer listens before its thread starts, then accepts, optionally handshakes, runs the script
 * and closes; its recorded failure is meant to be read after joining.
 */
#include "transport/Support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace vellisto::test {

Process::Process(std::vector<std::string> arguments, bool captureStderr)
{
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the original descriptors. If it held the write
    // end of its own input, it would never see end of input after closeInput. The dup2 copies
    // below lose the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (captureStderr)
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    // The array must end in a null pointer; the others point into `arguments`, which outlives the
    // spawn.
    argv.push_back(nullptr);
    const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only its own ends: with a copy of out[1] still open here, reads would never
    // reach end of output.
    input_ = in[1];
    output_ = out[0];
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "spawn " + arguments[0]);
}

Process::~Process()
{
    // No status yet means the child has not been collected, so it is killed and waited for rather
    // than left running or as a zombie.
    if (!status_)
        stop(SIGKILL);
    if (input_ >= 0)
        ::close(input_);
    if (output_ >= 0)
        ::close(output_);
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is checked, so a line that has already arrived
        // is returned even with a zero time-out.
        if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd waiting { output_, POLLIN, 0 };
        // A time-out or an interrupted poll goes round again, where the time left is computed
        // afresh.
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = ::read(output_, chunk, sizeof(chunk));
        // An unterminated last line stays in buffered_, where readAll can still fetch it.
        if (got <= 0)
            return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string Process::readAll(std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string all = std::exchange(buffered_, {});
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return all;
        pollfd waiting { output_, POLLIN, 0 };
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[65536];
        const ssize_t got = ::read(output_, chunk, sizeof(chunk));
        if (got <= 0)
            return all;
        all.append(chunk, static_cast<std::size_t>(got));
    }
}

void Process::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(input_, bytes.data(), bytes.size());
        // A pipe may take only part of the bytes; the loop sends the rest.
        if (wrote <= 0)
            throw std::system_error(errno, std::generic_category(), "write to child");
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

void Process::closeInput()
{
    if (input_ >= 0)
        ::close(input_);
    // Marks the descriptor closed so that the destructor does not close that number again.
    input_ = -1;
}

int Process::stop(int signal)
{
    // A collected pid may belong to another process by now, so no signal is sent.
    if (status_)
        return *status_;
    ::kill(pid_, signal);
    return wait();
}

int Process::wait()
{
    if (status_)
        return *status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
    // This is the raw wait status: on Linux, exit code 3 is stored as 768 and death by SIGKILL as
    // 9.
    status_ = status;
    return status;
}

ScriptedPeer::ScriptedPeer(Script script) : ScriptedPeer(Options {}, std::move(script)) { }

ScriptedPeer::ScriptedPeer(Options options, Script script) : options_(options), script_(std::move(script))
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is left at zero, so bind picks a free one and getsockname reads it back into
    // `address`. Listening already works when the constructor returns, so a client can connect at
    // once.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::system_error(errno, std::generic_category(), "listen");
    port_ = ntohs(address.sin_port);

    thread_ = std::thread([this] {
        pollfd waiting { listener_, POLLIN, 0 };
        if (::poll(&waiting, 1, 20000) <= 0) {
            failure_ = "no connection arrived";
            return;
        }
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            failure_ = "accept failed";
            return;
        }
        // Never block a test for long, whatever the other end does.
        timeval limit { 15, 0 };
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        SSL* ssl = nullptr;
        LocalTransferProtocol::Context context;
        try {
            if (options_.handshake) {
                // With `handshake` set, options_.key must hold a value.
                context = LocalTransferProtocol::serverParameters(*options_.key);
                ssl = SSL_new(context.get());
                SSL_set_fd(ssl, socket);
                if (SSL_accept(ssl) != 1) {
                    failure_ = "handshake failed";
                    SSL_free(ssl);
                    ::close(socket);
                    ended_ = true;
                    return;
                }
                handshakeSucceeded_ = true;
            }
            script_(ssl, socket);
        } catch (const std::exception& e) {
            failure_ = e.what();
        }
        // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close
        // the socket.
        if (ssl)
            SSL_free(ssl);
        ::close(socket);
        // Set after the close, so whoever sees ended() true knows that the socket is closed too.
        ended_ = true;
    });
}

ScriptedPeer::~ScriptedPeer()
{
    // The thread uses the listener and this object's members, so it has to finish before either
    // goes away.
    join();
    ::close(listener_);
}

bool ScriptedPeer::join()
{
    if (!joined_ && thread_.joinable())
        thread_.join();
    joined_ = true;
    return failure_.empty();
}

std::vector<std::uint8_t> ScriptedPeer::readExactly(SSL* ssl, std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    std::size_t have = 0;
    while (have < count) {
        // SSL_read counts in int, so each request is capped at 1 MiB.
        const int got
            = SSL_read(ssl, bytes.data() + have, static_cast<int>(std::min<std::size_t>(count - have, 1 << 20)));
        if (got <= 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return bytes;
}

void ScriptedPeer::writeAll(SSL* ssl, std::span<const std::uint8_t> bytes)
{
    // On a blocking socket in SSL's default mode, a successful write covers all the bytes, so a
    // shorter count is a failure. Empty input is skipped because OpenSSL leaves a zero-length
    // write undefined.
    if (!bytes.empty()
        && SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
        throw std::runtime_error("peer write failed");
}

void ScriptedPeer::writeAll(SSL* ssl, std::string_view bytes)
{
    writeAll(ssl, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void ScriptedPeer::sendReply(SSL* ssl, std::string_view json)
{
    const auto length = static_cast<std::uint32_t>(json.size());
    // The length goes first, most significant byte first: 300 bytes of JSON give 0, 0, 1, 44.
    std::string frame { char(length >> 24), char(length >> 16), char(length >> 8), char(length) };
    frame += json;
    writeAll(ssl, frame);
}

std::string ScriptedPeer::readOffer(SSL* ssl)
{
    const auto header = readExactly(ssl, 4);
    if (header.size() != 4)
        throw std::runtime_error("no offer header");
    // Reverses the layout of sendReply: 0, 0, 1, 44 gives 256 + 44 = 300. Widening before the
    // shift keeps a first byte of 128 or more from overflowing int.
    const std::size_t length
        = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) | (std::size_t(header[2]) << 8) | header[3];
    const auto body = readExactly(ssl, length);
    if (body.size() != length)
        throw std::runtime_error("offer body cut short");
    return std::string(body.begin(), body.end());
}

std::vector<std::uint8_t> ScriptedPeer::readUntilClosed(SSL* ssl)
{
    std::vector<std::uint8_t> all;
    std::uint8_t chunk[16384];
    for (;;) {
        const int got = SSL_read(ssl, chunk, sizeof(chunk));
        // A clean close, a reset and the 15-second receive limit all end the loop alike.
        if (got <= 0)
            return all;
        all.insert(all.end(), chunk, chunk + got);
    }
}

void ScriptedPeer::resetOnClose(int socket)
{
    // Lingering switched on with zero seconds makes the later close discard unsent data and send a
    // reset.
    const linger abort { 1, 0 };
    if (::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)) != 0)
        throw std::system_error(errno, std::generic_category(), "SO_LINGER");
}

} // namespace vellisto::test
