/*
 * Drives AsyncServiceResolver against a fake resolver that answers from a thread of its own, and
 * checks where, how often and with what error the completion runs. A test starts a resolution,
 * lets the fake answer or cancels, and then runs the fixture's io_context on the test's thread
 * until an outcome arrives. The fake's `released` flag gates the answer, and its `alive` counter
 * shows whether the underlying resolution has been let go. Both are atomic because the test and
 * the fake's threads share them.
 */
#include "discovery/AsyncServiceResolver.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace vellisto {
namespace {

    using namespace std::chrono_literals;

    const ServiceEndpoint phone { "Phone", "_vellisto-books._tcp", "local", 2, IPProtocol::ipv4 };

    // Answers from a thread of its own once released, the way Avahi answers from its event
    // thread; counts the resolutions still alive.
    class ThreadResolver final : public ServiceResolver {
    public:
        struct Pending final : Resolution {
            explicit Pending(ThreadResolver& r) : resolver(r) { ++resolver.alive; }
            // Raises the flag before joining, since a thread that was not released would otherwise
            // loop for good. The count falls after the join, so zero means that the thread has
            // ended, not merely that it was told to. A thread cannot join itself, so this has to
            // run on another one.
            ~Pending() override
            {
                stop = true;
                if (thread.joinable())
                    thread.join();
                --resolver.alive;
            }
            ThreadResolver& resolver;
            std::atomic<bool> stop = false;
            std::thread thread;
        };

        std::unique_ptr<Resolution> resolve(const ServiceEndpoint& service, Completion completion) override
        {
            asked = service;
            auto pending = std::make_unique<Pending>(*this);
            // The flag is captured by reference, which stays valid when the unique_ptr is handed
            // to the caller because Pending itself does not move on the heap. The completion is
            // copied into the thread.
            pending->thread = std::thread([this, completion, &stop = pending->stop] {
                while (!stop && !released)
                    std::this_thread::sleep_for(1ms);
                // The loop ends for either flag, so a stopped resolution is told apart here. A
                // stop that comes just after this check still lets the completion run, while the
                // destructor waits in join().
                if (!stop)
                    completion({}, { ResolvedAddress { "10.77.0.2", 47011, -1 } });
            });
            return pending;
        }

        std::atomic<bool> released = false;
        std::atomic<int> alive = 0;
        std::optional<ServiceEndpoint> asked;
    };

    struct Outcome {
        std::error_code error;
        std::vector<ResolvedAddress> addresses;
    };

    class AsyncServiceResolverTest : public ::testing::Test {
    protected:
        // Runs the context until `outcome` is set; false when it does not come within 10 s.
        bool runUntil(const std::optional<Outcome>& outcome)
        {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!outcome && std::chrono::steady_clock::now() < deadline) {
                // A context that has run out of work stays stopped, and run_for() would then
                // return at once. The short slices let the outcome be looked at in between.
                io.restart();
                io.run_for(5ms);
            }
            return outcome.has_value();
        }

        asio::io_context io;
        std::shared_ptr<ThreadResolver> fake = std::make_shared<ThreadResolver>();
    };

    TEST_F(AsyncServiceResolverTest, TheAnswerFromAnotherThreadCompletesOnTheExecutor)
    {
        AsyncServiceResolver resolver(io.get_executor(), fake);
        std::optional<Outcome> outcome;
        std::thread::id ranOn;
        resolver.async_resolve(phone, [&](std::error_code error, std::vector<ResolvedAddress> addresses) {
            ranOn = std::this_thread::get_id();
            outcome = Outcome { error, std::move(addresses) };
        });
        // Readable before the context has run: the request has to reach the fake inside
        // async_resolve() itself.
        EXPECT_EQ(fake->asked, phone);
        fake->released = true;
        // The pending answer is work: run() returns only once it has been handed over.
        io.run_for(10s);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        EXPECT_FALSE(outcome->error);
        EXPECT_EQ(outcome->addresses, (std::vector { ResolvedAddress { "10.77.0.2", 47011, -1 } }));
        EXPECT_EQ(fake->alive, 0);
    }

    TEST_F(AsyncServiceResolverTest, EveryKindOfCancellationEndsItAtOnceAndDropsTheResolution)
    {
        struct Case {
            std::string_view name;
            std::function<void(AsyncServiceResolver&, asio::cancellation_signal&)> cancel;
        };
        const Case cases[] = {
            { .name = "cancel()", .cancel = [](AsyncServiceResolver& r, auto&) { r.cancel(); } },
            { .name = "the operation's slot",
                .cancel = [](auto&, asio::cancellation_signal& s) { s.emit(asio::cancellation_type::terminal); } },
        };
        // The rounds share one fake that is not released, so nothing but the cancellation can end
        // the operation.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            AsyncServiceResolver resolver(io.get_executor(), fake);
            asio::cancellation_signal signal;
            std::optional<Outcome> outcome;
            resolver.async_resolve(
                phone, asio::bind_cancellation_slot(signal.slot(), [&](std::error_code error, auto addresses) {
                    outcome = Outcome { error, std::move(addresses) };
                }));
            io.restart();
            io.poll();
            EXPECT_FALSE(outcome);
            c.cancel(resolver, signal);
            EXPECT_FALSE(outcome) << "never inside the call that cancels";
            ASSERT_TRUE(runUntil(outcome));
            EXPECT_EQ(outcome->error, asio::error::operation_aborted);
            EXPECT_TRUE(outcome->addresses.empty());
            EXPECT_EQ(fake->alive, 0);
        }
    }

    TEST_F(AsyncServiceResolverTest, AnAnswerAfterTheEndIsIgnoredAndDestroyingCancels)
    {
        std::optional<Outcome> outcome;
        int calls = 0;
        {
            AsyncServiceResolver resolver(io.get_executor(), fake);
            resolver.async_resolve(phone, [&](std::error_code error, auto addresses) {
                ++calls;
                outcome = Outcome { error, std::move(addresses) };
            });
            fake->released = true; // the answer races the destruction
        }
        // The handler refers to variables outside the resolver's scope, so it may still run after
        // the resolver is gone.
        ASSERT_TRUE(runUntil(outcome));
        io.restart();
        // Leaves time for a second completion to show itself in the count.
        io.run_for(50ms);
        EXPECT_EQ(calls, 1);
        // The context does not run between the release and the destruction, so even an answer the
        // fake has already given has to lose to the cancellation.
        EXPECT_EQ(outcome->error, asio::error::operation_aborted);
        EXPECT_EQ(fake->alive, 0);
    }

} // namespace
} // namespace vellisto
