#include "discovery/AvahiSession.h"

#include <avahi-common/error.h>

#include <new>

namespace vellisto {

void AvahiSession::PollDeleter::operator()(AvahiThreadedPoll* poll) const noexcept
{
    avahi_threaded_poll_free(poll);
}

AvahiSession::Lock::Lock(AvahiSession& s) : session(s)
{
    avahi_threaded_poll_lock(session.threadedPoll_.get());
}

AvahiSession::Lock::~Lock()
{
    avahi_threaded_poll_unlock(session.threadedPoll_.get());
}

AvahiSession::AvahiSession(StateHandler stateHandler)
    : threadedPoll_(avahi_threaded_poll_new())
    , stateHandler_(std::move(stateHandler))
{
    if (!threadedPoll_)
        throw std::bad_alloc();
    const AvahiPoll* api = poll();
    // Learn the event thread's id from inside it: a timeout already due runs first thing.
    struct timeval due { };
    api->timeout_new(
        api, &due,
        [](AvahiTimeout* timeout, void* userdata) {
            auto* session = static_cast<AvahiSession*>(userdata);
            session->eventThread_ = std::this_thread::get_id();
            session->poll()->timeout_free(timeout);
        },
        this);
    // The client is made before the thread runs, so its first state callback arrives here, on
    // this thread, with nobody else touching the poll.
    int error = 0;
    client_ = avahi_client_new(api, AvahiClientFlags(0), clientCallback, this, &error);
    if (!client_)
        throwAvahiError(error, "avahi_client_new");
    if (avahi_threaded_poll_start(threadedPoll_.get()) < 0) {
        avahi_client_free(client_);
        throw std::system_error(makeAvahiError(AVAHI_ERR_FAILURE), "avahi_threaded_poll_start");
    }
}

AvahiSession::~AvahiSession()
{
    avahi_threaded_poll_stop(threadedPoll_.get());
    avahi_client_free(client_);
}

const AvahiPoll* AvahiSession::poll() const noexcept
{
    return avahi_threaded_poll_get(threadedPoll_.get());
}

void AvahiSession::clientCallback(AvahiClient* client, AvahiClientState state, void* userdata)
{
    auto* session = static_cast<AvahiSession*>(userdata);
    if (session->stateHandler_)
        session->stateHandler_(client, state);
}

} // namespace vellisto
