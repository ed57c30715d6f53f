#include "discovery/AvahiResolver.h"

#include "discovery/AvahiSession.h"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vellisto {

class AvahiResolver::Leftovers {
public:
    // Takes a thread to join later; once the resolver is gone, lets it run out on its own.
    void adopt(std::thread thread)
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            thread.detach();
        else
            threads_.push_back(std::move(thread));
    }

    void joinAll()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            threads.swap(threads_);
        }
        for (auto& thread : threads) {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    bool closed_ = false;
};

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

    // How long an IPv6 answer waits for an IPv4 one.
    constexpr std::chrono::milliseconds ipv4Grace { 300 };

    class AvahiResolution final : public ServiceResolver::Resolution {
    public:
        AvahiResolution(const ServiceEndpoint& service, ServiceResolver::Completion completion,
            std::shared_ptr<AvahiResolver::Leftovers> leftovers)
            : completion_(std::move(completion))
            , leftovers_(std::move(leftovers))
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
            // The A and AAAA lookups run side by side. An IPv4 address is taken as soon as it
            // comes; an IPv6 address alone waits a moment for one, since many receivers listen
            // on IPv4 only while their host still announces a link-local IPv6 address.
            session_->locked([&] {
                const AvahiProtocol families[] = { AVAHI_PROTO_INET, AVAHI_PROTO_INET6 };
                int firstError = AVAHI_OK;
                for (std::size_t i = 0; i < lookups_.size(); ++i) {
                    Lookup& lookup = lookups_[i];
                    lookup.owner = this;
                    lookup.resolver
                        = avahi_service_resolver_new(session_->client(), AvahiIfIndex(service.interfaceIndex),
                            AvahiProtocol(static_cast<int>(service.protocol)), service.name.c_str(),
                            service.type.c_str(), service.domain.empty() ? nullptr : service.domain.c_str(),
                            families[i], AvahiLookupFlags(0), resolverCallback, &lookup);
                    if (!lookup.resolver) {
                        lookup.done = true;
                        lookup.error = avahi_client_errno(session_->client());
                        if (firstError == AVAHI_OK)
                            firstError = lookup.error;
                    }
                }
                if (lookups_[0].done && lookups_[1].done)
                    finishOnEventThreadSoon(firstError);
            });
        }

        ~AvahiResolution() override
        {
            releaseCompletion(); // a completion waiting for resolve() to return may run now
            if (session_ && session_->onEventThread()) {
                // Destroyed from inside the completion: the event thread cannot stop itself, so
                // another thread waits for it to leave this callback and then frees the session.
                leftovers_->adopt(std::thread([session = std::move(session_)]() mutable { session.reset(); }));
                return;
            }
            // Stopping the event thread waits for a completion that is running; none starts after.
            session_.reset();
            if (failer_.joinable()) {
                if (failer_.get_id() == std::this_thread::get_id())
                    leftovers_->adopt(std::move(failer_)); // destroyed from inside the completion, its last act
                else
                    failer_.join();
            }
        }

    private:
        struct Lookup {
            AvahiResolution* owner = nullptr;
            AvahiServiceResolver* resolver = nullptr; // freed at its first answer
            bool done = false;
            std::optional<ResolvedAddress> found;
            int error = AVAHI_OK;
        };

        // On the event thread, for each lookup's one answer.
        static void resolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
            AvahiResolverEvent event, const char*, const char*, const char*, const char*, const AvahiAddress* address,
            std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata)
        {
            auto& lookup = *static_cast<Lookup*>(userdata);
            if (event == AVAHI_RESOLVER_FOUND && address)
                lookup.found = resolvedAddress(interface, *address, port);
            if (!lookup.found) {
                lookup.error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
                if (lookup.error == AVAHI_OK)
                    lookup.error = AVAHI_ERR_FAILURE;
            }
            avahi_service_resolver_free(resolver);
            lookup.resolver = nullptr;
            lookup.done = true;
            lookup.owner->settle();
        }

        // On the event thread: completes once the answers so far decide the outcome.
        void settle()
        {
            if (settled_)
                return;
            const Lookup& ipv4 = lookups_[0];
            const Lookup& ipv6 = lookups_[1];
            if (ipv4.found || (ipv4.done && ipv6.done)) {
                std::vector<ResolvedAddress> addresses;
                for (const Lookup* lookup : { &ipv4, &ipv6 })
                    if (lookup->found)
                        addresses.push_back(*lookup->found);
                settleWith(addresses.empty() ? makeAvahiError(ipv4.error) : std::error_code(), std::move(addresses));
            } else if (ipv6.found && !grace_) {
                const AvahiPoll* api = session_->poll();
                struct timeval due { };
                avahi_elapse_time(&due, static_cast<unsigned>(ipv4Grace.count()), 0);
                grace_ = api->timeout_new(
                    api, &due,
                    [](AvahiTimeout*, void* userdata) {
                        auto* self = static_cast<AvahiResolution*>(userdata);
                        self->settleWith({}, { *self->lookups_[1].found });
                    },
                    this);
            }
        }

        void settleWith(std::error_code error, std::vector<ResolvedAddress> addresses)
        {
            settled_ = true;
            for (Lookup& lookup : lookups_) {
                if (lookup.resolver)
                    avahi_service_resolver_free(std::exchange(lookup.resolver, nullptr));
            }
            if (grace_)
                session_->poll()->timeout_free(std::exchange(grace_, nullptr));
            finish(error, std::move(addresses));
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
            returned_ = true;
            returned_.notify_all();
        }

        void finish(std::error_code error, std::vector<ResolvedAddress> addresses)
        {
            // The completion must not run before resolve() has returned. The constructor takes
            // no lock after it has created the resolver, so this wait cannot hold it up.
            returned_.wait(false);
            auto completion = std::exchange(completion_, nullptr);
            if (completion)
                completion(error, std::move(addresses));
        }

    private:
        ServiceResolver::Completion completion_;
        std::shared_ptr<AvahiResolver::Leftovers> leftovers_;
        std::atomic<bool> returned_ = false;
        std::unique_ptr<AvahiSession> session_;
        std::array<Lookup, 2> lookups_; // IPv4, IPv6
        AvahiTimeout* grace_ = nullptr;
        bool settled_ = false;
        int pendingError_ = AVAHI_OK;
        std::thread failer_;
    };

} // namespace

AvahiResolver::AvahiResolver() : leftovers_(std::make_shared<Leftovers>()) { }

AvahiResolver::~AvahiResolver()
{
    leftovers_->joinAll();
}

std::unique_ptr<ServiceResolver::Resolution> AvahiResolver::resolve(
    const ServiceEndpoint& service, Completion completion)
{
    auto resolution = std::make_unique<AvahiResolution>(service, std::move(completion), leftovers_);
    resolution->releaseCompletion();
    return resolution;
}

} // namespace vellisto
