/*
 * Keeps a list of service sightings current from avahi's callbacks and hands over a full copy
 * after each change. start() opens a session and creates the browser; events then arrive on the
 * session's thread, change the list there and leave through report() or fail(), which call the
 * handler directly or post it to the executor. stop() clears the shared alive flag to silence
 * posted reports, then destroys Running, which joins the thread.
 */
#include "discovery/AvahiBrowser.h"

#include "discovery/AvahiSession.h"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace vellisto {

// Avahi holds a raw pointer to this object as userdata, so it must stay at one address until the
// session is gone.
struct AvahiBrowser::Running {
    Running(asio::any_io_executor executor, ResultsHandler results, FailureHandler failure)
        : executor(std::move(executor))
        , onResults(std::move(results))
        , onFailure(std::move(failure))
    {
    }

    // On the event thread.
    static void browserCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
        AvahiBrowserEvent event, const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
        void* userdata)
    {
        auto* self = static_cast<Running*>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW:
        case AVAHI_BROWSER_REMOVE: {
            ServiceEndpoint seen { name ? name : "", type ? type : "", domain ? domain : "", interface,
                IPProtocol(static_cast<int>(protocol)) };
            auto found = std::find(self->results.begin(), self->results.end(), seen);
            if (event == AVAHI_BROWSER_NEW && found == self->results.end())
                self->results.push_back(std::move(seen));
            else if (event == AVAHI_BROWSER_REMOVE && found != self->results.end())
                self->results.erase(found);
            else
                return;
            self->report(self->results);
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            self->fail(avahi_client_errno(avahi_service_browser_get_client(browser)));
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    // On the event thread, or in the constructor of the session.
    void clientChanged(AvahiClient* client, AvahiClientState state)
    {
        // Uses the client passed in, because the first state can arrive before the session pointer
        // is set.
        if (state == AVAHI_CLIENT_FAILURE)
            fail(avahi_client_errno(client));
    }

    void report(std::vector<ServiceEndpoint> snapshot)
    {
        // The handler runs inside avahi's callback with the event lock held, so it must not call
        // stop() from there: a session cannot be destroyed on its own thread.
        if (!executor) {
            if (onResults)
                onResults(std::move(snapshot));
            return;
        }
        // Captures copies and no pointer to Running, which may be destroyed before this runs; the
        // shared flag outlives it.
        asio::post(executor, [alive = alive, handler = onResults, snapshot = std::move(snapshot)]() mutable {
            if (*alive && handler)
                handler(std::move(snapshot));
        });
    }

    void fail(int error)
    {
        // The client and the browser can both report a failure; only the first reaches the
        // handler.
        if (failed)
            return;
        failed = true;
        std::exception_ptr failure;
        try {
            // Throwing and catching at once gives an exception_ptr of whichever type
            // throwAvahiError picks. AVAHI_OK is replaced so that a failure never reads as
            // success.
            throwAvahiError(error == AVAHI_OK ? AVAHI_ERR_FAILURE : error, "avahi_service_browser");
        } catch (...) {
            failure = std::current_exception();
        }
        if (!executor) {
            if (onFailure)
                onFailure(failure);
            return;
        }
        asio::post(executor, [alive = alive, handler = onFailure, failure]() {
            if (*alive && handler)
                handler(failure);
        });
    }

    asio::any_io_executor executor;
    ResultsHandler onResults;
    FailureHandler onFailure;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::vector<ServiceEndpoint> results; // event thread only
    bool failed = false; // event thread only
    std::unique_ptr<AvahiSession> session; // last: stopped and freed first
};

AvahiBrowser::AvahiBrowser() = default;

AvahiBrowser::AvahiBrowser(asio::any_io_executor executor) : executor_(std::move(executor)) { }

AvahiBrowser::~AvahiBrowser()
{
    stop();
}

void AvahiBrowser::start(
    const std::string& type, ResultsHandler onResults, FailureHandler onFailure, const std::string& domain)
{
    if (running_)
        throw std::logic_error("AvahiBrowser::start: already browsing");
    auto running = std::make_unique<Running>(executor_, std::move(onResults), std::move(onFailure));
    Running& r = *running;
    r.session = std::make_unique<AvahiSession>(
        [&r](AvahiClient* client, AvahiClientState state) { r.clientChanged(client, state); });
    int error = AVAHI_OK;
    r.session->locked([&] {
        if (!avahi_service_browser_new(r.session->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0), Running::browserCallback, &r))
            error = avahi_client_errno(r.session->client());
    });
    // Clearing the flag drops a failure the client may already have posted, since the exception is
    // the outcome. running_ is still empty, so start() can be tried again.
    if (error != AVAHI_OK) {
        *r.alive = false;
        throwAvahiError(error, "avahi_service_browser_new");
    }
    // Set only on success. A later failure does not clear it, so stop() must come before the next
    // start().
    running_ = std::move(running);
}

void AvahiBrowser::stop() noexcept
{
    if (!running_)
        return;
    *running_->alive = false;
    // Stopping the session joins its thread; the browser goes with the client.
    running_.reset();
}

} // namespace vellisto
