#include "discovery/AvahiSession.h"

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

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

AvahiSession::AvahiSession(StateHandler stateHandler, AfterFailure afterFailure)
    : threadedPoll_(avahi_threaded_poll_new())
    , stateHandler_(std::move(stateHandler))
    , afterFailure_(afterFailure)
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
    if (client_)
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
    // The client in use has failed; a client still being made (client_ is not yet it) fails its
    // avahi_client_new instead. A daemon that went away is waited for at once by the new client.
    if (state == AVAHI_CLIENT_FAILURE && client == session->client_
        && session->afterFailure_ == AfterFailure::reconnect)
        session->reconnectAfter(avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED ? 0 : 1000);
}

void AvahiSession::reconnectAfter(unsigned delayMilliseconds)
{
    // Not from inside the failed client's own callback, which still runs on it.
    struct timeval due { };
    if (delayMilliseconds > 0)
        avahi_elapse_time(&due, delayMilliseconds, 0);
    poll()->timeout_new(poll(), &due, reconnect, this);
}

void AvahiSession::reconnect(AvahiTimeout* timeout, void* userdata)
{
    auto* session = static_cast<AvahiSession*>(userdata);
    session->poll()->timeout_free(timeout);
    if (session->client_) {
        avahi_client_free(session->client_);
        session->client_ = nullptr;
    }
    int error = 0;
    AvahiClient* fresh = avahi_client_new(session->poll(), AVAHI_CLIENT_NO_FAIL, clientCallback, session, &error);
    if (!fresh) {
        session->reconnectAfter(1000);
        return;
    }
    session->client_ = fresh;
}

} // namespace vellisto
