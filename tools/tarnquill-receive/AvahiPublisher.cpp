#include "tarnquill-receive/AvahiPublisher.h"

#include "discovery/AvahiSession.h"

#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vellisto {

// Everything here but the constructor's wait and name() runs on the session's event thread, or
// under its lock.
struct AvahiPublisher::State {
    State(std::string serviceName, std::string serviceType, std::uint16_t servicePort)
        : name(std::move(serviceName))
        , type(std::move(serviceType))
        , port(servicePort)
    {
    }

    void clientChanged(AvahiClient* client, AvahiClientState state)
    {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            announce(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host is being renamed or the daemon starts over: announce again once it runs.
            if (group)
                avahi_entry_group_reset(group);
            break;
        case AVAHI_CLIENT_FAILURE:
            // The daemon went away (a restart, say), or the bus did. The group goes with the
            // client; the session connects again, and the service is announced anew once the
            // daemon runs.
            group = nullptr;
            finish(avahi_client_errno(client));
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    void announce(AvahiClient* client)
    {
        if (!group) {
            group = avahi_entry_group_new(client, groupCallback, this);
            if (!group) {
                finish(avahi_client_errno(client));
                return;
            }
        }
        for (;;) {
            int error = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                currentName().c_str(), type.c_str(), nullptr, nullptr, port, nullptr);
            if (error == AVAHI_ERR_COLLISION) {
                // Another service of this host already holds the name.
                rename();
                continue;
            }
            if (error == AVAHI_OK)
                error = avahi_entry_group_commit(group);
            if (error != AVAHI_OK)
                finish(error);
            return;
        }
    }

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata)
    {
        auto* self = static_cast<State*>(userdata);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->finish(AVAHI_OK);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // A service elsewhere on the network holds the name: take the next one.
            self->rename();
            avahi_entry_group_reset(group);
            self->announce(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->finish(avahi_client_errno(avahi_entry_group_get_client(group)));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    std::string currentName()
    {
        std::lock_guard lock(mutex);
        return name;
    }

    void rename()
    {
        std::lock_guard lock(mutex);
        char* alternative = avahi_alternative_service_name(name.c_str());
        if (alternative) {
            name = alternative;
            avahi_free(alternative);
        }
    }

    // Records the first outcome for the constructor; later ones (a re-announcement) only
    // change what name() reports.
    void finish(int error)
    {
        std::lock_guard lock(mutex);
        if (!outcome) {
            outcome = error;
            settled.notify_all();
        }
    }

    std::string name;
    const std::string type;
    const std::uint16_t port;
    AvahiEntryGroup* group = nullptr; // freed with the client
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<int> outcome;
    std::unique_ptr<AvahiSession> session; // last: stopped and freed first
};

AvahiPublisher::AvahiPublisher(
    std::string name, std::string type, std::uint16_t port, std::chrono::milliseconds establishTimeout)
    : state_(std::make_unique<State>(std::move(name), std::move(type), port))
{
    State& state = *state_;
    state.session = std::make_unique<AvahiSession>(
        [&state](AvahiClient* client, AvahiClientState clientState) { state.clientChanged(client, clientState); },
        AvahiSession::AfterFailure::reconnect);
    std::unique_lock lock(state.mutex);
    if (!state.settled.wait_for(lock, establishTimeout, [&] { return state.outcome.has_value(); })) {
        lock.unlock();
        state_.reset();
        throw std::system_error(makeAvahiError(AVAHI_ERR_TIMEOUT), "avahi-daemon did not establish the service");
    }
    if (const int error = *state.outcome; error != AVAHI_OK) {
        lock.unlock();
        state_.reset();
        throwAvahiError(error, "avahi_entry_group");
    }
}

AvahiPublisher::~AvahiPublisher() = default;

std::string AvahiPublisher::name() const
{
    return state_->currentName();
}

} // namespace vellisto
