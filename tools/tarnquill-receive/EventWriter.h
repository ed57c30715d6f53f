#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace tarnquill::receive {

// Writes the server's event lines to a descriptor (its standard output) on a thread of its own,
// so that a reader that falls behind or stops reading never holds up a connection. Lines wait in
// a queue of at most `queueBytes`; a line that finds it full is counted instead, and the count is
// written in its place once lines go out again: {"event":"dropped","count":N}.
class EventWriter {
public:
    struct Limits {
        // Room for every event of the largest transfer a sender makes (2,000 books), and more.
        std::size_t queueBytes = 1'048'576;
        // How long closing waits for the queued lines to go out.
        std::chrono::steady_clock::duration flushDeadline = std::chrono::seconds(2);
    };

    EventWriter(int descriptor, Limits limits);
    ~EventWriter();
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Queues one line (without its newline); never waits for the reader.
    void write(std::string line);

    // Waits, up to the flush deadline, until every queued line has been written, then ends the
    // thread. Lines still queued after the deadline are left unwritten. Later lines are ignored.
    void close();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::chrono::steady_clock::duration flushDeadline_;
};

} // namespace tarnquill::receive
