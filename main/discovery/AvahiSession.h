#pragma once

// The connection to the avahi-daemon that the browser, the resolver and the publisher share in
// shape: one avahi-client with its own event thread. Only their sources include this header.

#include "discovery/AvahiError.h"

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace vellisto {

class AvahiSession {
public:
    // Called on the event thread, with the event lock held, for every state of the client,
    // including the first one, which may arrive while the constructor runs.
    using StateHandler = std::function<void(AvahiClient*, AvahiClientState)>;

    // What a client that fails once it is working does: report AVAHI_CLIENT_FAILURE and stay
    // failed, or report it and then connect again. A new client waits for the daemon (it reports
    // AVAHI_CLIENT_CONNECTING until one owns its bus name) and reports its states as the first
    // did; what was made from the failed client is gone with it. A client that cannot even be
    // made (no system bus) is tried again every second.
    enum class AfterFailure { stay, reconnect };

    // Connects to the daemon and starts the event thread. Throws AvahiUnavailableError when no
    // daemon answers on the system bus, and std::system_error (avahiCategory) otherwise.
    explicit AvahiSession(StateHandler stateHandler = {}, AfterFailure afterFailure = AfterFailure::stay);

    // Stops the event thread first, then frees the client and with it every browser, resolver
    // and entry group made from it. Must not run on the event thread.
    ~AvahiSession();

    AvahiSession(const AvahiSession&) = delete;
    AvahiSession& operator=(const AvahiSession&) = delete;

    AvahiClient* client() const noexcept { return client_; }
    const AvahiPoll* poll() const noexcept;

    // Runs `f` with the event lock held; avahi objects may only be made or freed so from other
    // threads. Must not be called on the event thread, which already holds the lock.
    template<class F> decltype(auto) locked(F&& f)
    {
        Lock lock(*this);
        return f();
    }

    // True on the event thread, where callbacks run with the lock already held.
    bool onEventThread() const noexcept { return std::this_thread::get_id() == eventThread_; }

private:
    struct Lock {
        explicit Lock(AvahiSession& s);
        ~Lock();
        AvahiSession& session;
    };
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
    // On the event thread: replaces the failed client after `delayMilliseconds`.
    void reconnectAfter(unsigned delayMilliseconds);
    static void reconnect(AvahiTimeout* timeout, void* userdata);

    struct PollDeleter {
        void operator()(AvahiThreadedPoll* poll) const noexcept;
    };
    std::unique_ptr<AvahiThreadedPoll, PollDeleter> threadedPoll_;
    AvahiClient* client_ = nullptr;
    StateHandler stateHandler_;
    AfterFailure afterFailure_;
    std::atomic<std::thread::id> eventThread_;
};

} // namespace vellisto
