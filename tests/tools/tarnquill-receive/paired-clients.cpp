// Opens COUNT connections to a receiver on 127.0.0.1, one after another, each paired with the key
// in KEY-FILE (32 bytes) and then silent. Prints "paired N" (how many handshakes finished; the
// receiver may drop some of them meanwhile) and holds every connection open until its standard
// input ends.
//   paired-clients PORT KEY-FILE COUNT

#include "transport/LocalConnection.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace std::chrono_literals;
    if (argc != 4) {
        std::fprintf(stderr, "usage: paired-clients PORT KEY-FILE COUNT\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    std::array<std::uint8_t, 32> key {};
    std::ifstream keyFile(argv[2], std::ios::binary);
    if (!keyFile.read(reinterpret_cast<char*>(key.data()), key.size())) {
        std::fprintf(stderr, "paired-clients: no 32-byte key in %s\n", argv[2]);
        return 2;
    }
    const int count = std::stoi(argv[3]);

    asio::io_context io;
    std::vector<std::unique_ptr<vellisto::LocalConnection>> connections;
    int paired = 0;
    for (int i = 0; i < count; ++i) {
        connections.push_back(
            std::make_unique<vellisto::LocalConnection>(io.get_executor(), vellisto::HostEndpoint { "127.0.0.1", port },
                vellisto::LocalConnection::Key(key), nullptr, vellisto::LocalConnectionDeadlines { .start = 10s }));
        asio::co_spawn(io, connections.back()->start(), [&](std::exception_ptr failure) {
            if (!failure)
                ++paired;
        });
        io.restart();
        io.run();
    }
    std::printf("paired %d\n", paired);
    std::fflush(stdout);

    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) { }
    return 0;
}
