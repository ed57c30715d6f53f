#include "platform/AvahiResolver.h"

#include "platform/AvahiSession.h"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vellisto {

namespace {

    std::optional<ResolvedAddress> resolvedAddress(
        AvahiIfIndex interface, const AvahiAddress& address, std::uint16_t port)
    {
        char text[INET6_ADDRSTRLEN] = {};
        ResolvedAddress result;
        result.port = port;
        if (address.proto == AVAHI_PROTO_INET) {
            if (!inet_ntop(AF_INET, &address.data.ipv4.address, text, sizeof text))
                return std::nullopt;
        } else if (address.proto == AVAHI_PROTO_INET6) {
            in6_addr raw {};
            static_assert(sizeof raw.s6_addr == sizeof address.data.ipv6.address);
            std::copy(std::begin(address.data.ipv6.address), std::end(address.data.ipv6.address), raw.s6_addr);
            if (!inet_ntop(AF_INET6, &raw, text, sizeof text))
                return std::nullopt;
            // A link-local address means nothing without the interface it was seen on.
            if (IN6_IS_ADDR_LINKLOCAL(&raw))
                result.interfaceIndex = interface;
        } else {
            return std::nullopt;
        }
        result.address = text;
        return result;
    }

    class AvahiResolution final : public ServiceResolver::Resolution {
    public:
        AvahiResolution(const ServiceEndpoint& service, ServiceResolver::Completion completion)
            : completion_(std::move(completion))
            , gate_(startGate_)
        {
            try {
                session_ = std::make_unique<AvahiSession>();
            } catch (const AvahiUnavailableError&) {
                failLater(AVAHI_ERR_NO_DAEMON);
                return;
            } catch (const std::system_error& error) {
                failLater(error.code().category() == avahiCategory() ? error.code().value() : AVAHI_ERR_FAILURE);
                return;
            }
            session_->locked([&] {
                resolver_ = avahi_service_resolver_new(session_->client(), AvahiIfIndex(service.interfaceIndex),
                    AvahiProtocol(static_cast<int>(service.protocol)), service.name.c_str(), service.type.c_str(),
                    service.domain.empty() ? nullptr : service.domain.c_str(), AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                    resolverCallback, this);
                if (!resolver_)
                    finishOnEventThreadSoon(avahi_client_errno(session_->client()));
            });
        }

        ~AvahiResolution() override
        {
            if (session_ && session_->onEventThread()) {
                // Destroyed from inside the completion: the event thread cannot stop itself, so
                // another thread waits for it to leave this callback and then frees the session.
                std::thread([session = std::move(session_)]() mutable { session.reset(); }).detach();
                return;
            }
            // Stopping the event thread waits for a completion that is running; none starts after.
            session_.reset();
            releaseCompletion();
            if (failer_.joinable()) {
                if (failer_.get_id() == std::this_thread::get_id())
                    failer_.detach(); // destroyed from inside the completion, which is its last act
                else
                    failer_.join();
            }
        }

    private:
        static void resolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
            AvahiResolverEvent event, const char*, const char*, const char*, const char*, const AvahiAddress* address,
            std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata)
        {
            auto* self = static_cast<AvahiResolution*>(userdata);
            std::optional<ResolvedAddress> found;
            int error = AVAHI_ERR_FAILURE;
            if (event == AVAHI_RESOLVER_FOUND && address)
                found = resolvedAddress(interface, *address, port);
            else
                error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
            avahi_service_resolver_free(resolver);
            self->resolver_ = nullptr;
            if (found)
                self->finish({}, { *found });
            else
                self->finish(makeAvahiError(error == AVAHI_OK ? AVAHI_ERR_FAILURE : error), {});
        }

        // An early failure is delivered from the event loop, like every other result (or, with
        // no daemon at all, from a thread of its own).
        void finishOnEventThreadSoon(int error)
        {
            pendingError_ = error;
            const AvahiPoll* api = session_->poll();
            struct timeval due { };
            api->timeout_new(
                api, &due,
                [](AvahiTimeout* timeout, void* userdata) {
                    auto* self = static_cast<AvahiResolution*>(userdata);
                    self->session_->poll()->timeout_free(timeout);
                    self->finish(makeAvahiError(self->pendingError_), {});
                },
                this);
        }

        void failLater(int error)
        {
            // The destructor joins this thread, so the completion never outlives the resolution.
            failer_ = std::thread([this, error] { finish(makeAvahiError(error), {}); });
        }

    public:
        // Called once resolve() is about to return: from then on the completion may run.
        void releaseCompletion()
        {
            if (gate_.owns_lock())
                gate_.unlock();
        }

        void finish(std::error_code error, std::vector<ResolvedAddress> addresses)
        {
            // The completion must not run before resolve() has returned.
            {
                std::lock_guard lock(startGate_);
            }
            auto completion = std::exchange(completion_, nullptr);
            if (completion)
                completion(error, std::move(addresses));
        }

    private:
        ServiceResolver::Completion completion_;
        std::mutex startGate_;
        std::unique_lock<std::mutex> gate_;
        std::unique_ptr<AvahiSession> session_;
        AvahiServiceResolver* resolver_ = nullptr;
        int pendingError_ = AVAHI_OK;
        std::thread failer_;
    };

} // namespace

std::unique_ptr<ServiceResolver::Resolution> AvahiResolver::resolve(
    const ServiceEndpoint& service, Completion completion)
{
    auto resolution = std::make_unique<AvahiResolution>(service, std::move(completion));
    resolution->releaseCompletion();
    return resolution;
}

} // namespace vellisto
