// A receiver on loopback that goes away in the middle of one transfer, for the tests of the
// programs that send: it prints its port, takes one connection with the pairing key, follows the
// conversation for a folder of one book up to the moment given, and there resets the connection
// (as a receiver that is killed or loses its network) or closes it.
//   lost-connection-peer MOMENT KEY-HEX BOOK-BYTES
// MOMENT: book (reset after part of the book), go-ahead (reset right after the acceptance),
// reply (reset while the sender waits for the totals), close-notify or end (the stream closed,
// with or without the closing alert, while the sender waits for the totals).

#include "platform/Hex.h"
#include "transport/Support.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

using vellisto::test::ScriptedPeer;

void acceptAndRequest(SSL* ssl)
{
    ScriptedPeer::readOffer(ssl);
    ScriptedPeer::sendReply(ssl, R"({"status":"accepted"})");
    if (ScriptedPeer::readExactly(ssl, 1).size() != 1)
        throw std::runtime_error("no go-ahead");
    ScriptedPeer::sendReply(ssl, R"({"index":0})");
}

void readBook(SSL* ssl, std::size_t bytes)
{
    if (ScriptedPeer::readExactly(ssl, bytes).size() != bytes)
        throw std::runtime_error("the book was cut short");
}

} // namespace

int main(int argc, char** argv)
{
    vellisto::test::Key key {};
    std::size_t bookBytes = 0;
    const std::string moment = argc == 4 ? argv[1] : "";
    const std::string_view size = argc == 4 ? argv[3] : "";
    if (argc != 4 || !vellisto::hex::decode(argv[2], key)
        || std::from_chars(size.data(), size.data() + size.size(), bookBytes).ptr != size.data() + size.size()) {
        std::cerr << "usage: lost-connection-peer book|go-ahead|reply|close-notify|end KEY-HEX BOOK-BYTES\n";
        return 2;
    }
    ScriptedPeer::Script script;
    if (moment == "book") {
        script = [](SSL* ssl, int socket) {
            acceptAndRequest(ssl);
            ScriptedPeer::readExactly(ssl, 300'000);
            ScriptedPeer::resetOnClose(socket);
        };
    } else if (moment == "go-ahead") {
        script = [](SSL* ssl, int socket) {
            ScriptedPeer::readOffer(ssl);
            // The sender is asleep in its wait for the answer by now, so the reset comes right
            // behind the acceptance, before the sender has written the go-ahead.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ScriptedPeer::resetOnClose(socket);
            ScriptedPeer::sendReply(ssl, R"({"status":"accepted"})");
        };
    } else if (moment == "reply") {
        script = [bookBytes](SSL* ssl, int socket) {
            acceptAndRequest(ssl);
            readBook(ssl, bookBytes);
            ScriptedPeer::resetOnClose(socket);
        };
    } else if (moment == "close-notify") {
        script = [bookBytes](SSL* ssl, int) {
            acceptAndRequest(ssl);
            readBook(ssl, bookBytes);
            SSL_shutdown(ssl);
        };
    } else if (moment == "end") {
        script = [bookBytes](SSL* ssl, int) {
            acceptAndRequest(ssl);
            readBook(ssl, bookBytes);
        };
    } else {
        std::cerr << "lost-connection-peer: unknown moment \"" << moment << "\"\n";
        return 2;
    }
    ScriptedPeer peer({ .key = key }, std::move(script));
    std::cout << peer.port() << std::endl;
    if (!peer.join()) {
        std::cerr << "lost-connection-peer: " << peer.failure() << '\n';
        return 1;
    }
    return 0;
}
