/*
 * Checks how an unreachable avahi-daemon is reported: the browser and the publisher throw, while
 * the resolver passes an error code to its completion from another thread. All of them have to
 * give the same plain text. The fixture redirects the system bus through the environment before a
 * test creates its Avahi objects, so the results do not depend on a daemon running on the machine.
 * The resolver tests also pin down lifetime: what may still run once a resolution is dropped, and
 * that its own completion may drop it.
 */
#include "discovery/AvahiBrowser.h"
#include "discovery/AvahiError.h"
#include "discovery/AvahiResolver.h"
#include "tarnquill-receive/AvahiPublisher.h"

#include <avahi-common/error.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace vellisto {
namespace {

    constexpr std::string_view unavailableText
        = "Cannot look for devices on the local network: the avahi-daemon service "
          "is not running on this computer. Start avahi-daemon and try again.";

    // Points the avahi client at a system bus that does not exist, which is what a machine without
    // avahi-daemon (or without a system bus at all) looks like to it.
    class NoAvahiDaemon : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // An optional keeps "not set" apart from "set to an empty value", so that TearDown can
            // bring back exactly the state found here.
            if (const char* value = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
                saved_ = value;
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vellisto-test/system_bus_socket", 1);
        }
        void TearDown() override
        {
            if (saved_)
                setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
            else
                unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }

    private:
        std::optional<std::string> saved_;
    };

    TEST(AvahiError, UnreachableDaemonCodesReadAsThePlainText)
    {
        for (int code : { AVAHI_ERR_NO_DAEMON, AVAHI_ERR_DBUS_ERROR, AVAHI_ERR_DISCONNECTED }) {
            SCOPED_TRACE(code);
            EXPECT_TRUE(isAvahiUnavailable(code));
            EXPECT_EQ(makeAvahiError(code).message(), unavailableText);
            EXPECT_THROW(throwAvahiError(code, "test"), AvahiUnavailableError);
        }
        // The counterexample: a timeout is not taken for a missing daemon and keeps Avahi's own
        // wording.
        EXPECT_FALSE(isAvahiUnavailable(AVAHI_ERR_TIMEOUT));
        EXPECT_EQ(makeAvahiError(AVAHI_ERR_TIMEOUT).message(), "Timeout reached");
        try {
            throwAvahiError(AVAHI_ERR_INVALID_SERVICE_TYPE, "test");
            FAIL() << "no error";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), makeAvahiError(AVAHI_ERR_INVALID_SERVICE_TYPE));
        }
        EXPECT_EQ(AvahiUnavailableError().errorDescription(), unavailableText);
    }

    TEST_F(NoAvahiDaemon, BrowserAndPublisherSaySoPlainly)
    {
        asio::io_context main;
        AvahiBrowser browser(main.get_executor());
        try {
            browser.start("_vellisto-books._tcp", [](auto) {});
            FAIL() << "browsing started without a daemon";
        } catch (const AvahiUnavailableError& error) {
            EXPECT_EQ(error.errorDescription(), unavailableText);
        }
        // A failed start has to leave the browser idle, as if it had not been started.
        EXPECT_FALSE(browser.isBrowsing());
        browser.stop(); // still fine

        EXPECT_THROW(AvahiPublisher("CI Phone", "_vellisto-books._tcp", 9), AvahiUnavailableError);
    }

    TEST_F(NoAvahiDaemon, ResolutionFailsOnceAndNeverInsideResolve)
    {
        AvahiResolver resolver;
        std::promise<std::error_code> done;
        // Atomic because the completion writes these from the resolver's thread.
        std::atomic<int> calls = 0;
        std::atomic<bool> calledInside = false;
        const auto caller = std::this_thread::get_id();
        auto resolution = resolver.resolve({ "CI Phone", "_vellisto-books._tcp", "local", -1, IPProtocol::unspecified },
            [&](std::error_code error, std::vector<ResolvedAddress> addresses) {
                // A completion run from within resolve() would be on the calling thread, so
                // comparing thread ids is enough to detect it.
                calledInside = std::this_thread::get_id() == caller;
                EXPECT_TRUE(addresses.empty());
                // A second set_value() would throw inside the callback, so a repeated call is
                // merely counted and fails the check at the end.
                if (++calls == 1)
                    done.set_value(error);
            });
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const std::error_code error = future.get();
        EXPECT_FALSE(calledInside);
        EXPECT_EQ(error.category(), avahiCategory());
        EXPECT_EQ(error.message(), unavailableText);
        // Ending the resolution first makes the count final: after this no late completion can
        // raise it.
        resolution.reset();
        EXPECT_EQ(calls, 1);
    }

    TEST_F(NoAvahiDaemon, ResolutionMayEndAtOnceOrFromItsOwnCompletion)
    {
        AvahiResolver resolver;
        const ServiceEndpoint phone { "CI Phone", "_vellisto-books._tcp", "local", -1, IPProtocol::unspecified };
        // Dropped before its completion could run: it never runs afterwards.
        for (int i = 0; i < 20; ++i) {
            // Declared before the resolution because the completion refers to it. The repeated
            // rounds give the reset a chance to meet the resolver's thread at different moments.
            std::atomic<bool> destroyed = false;
            auto resolution = resolver.resolve(phone, [&](std::error_code, auto) { EXPECT_FALSE(destroyed); });
            resolution.reset();
            destroyed = true;
        }
        // Dropped by its own completion, the way a connection lets go of it when it is told.
        std::unique_ptr<ServiceResolver::Resolution> resolution;
        std::promise<void> done;
        std::mutex mutex;
        {
            // The completion can come before the assignment below is finished. Holding the lock
            // across it makes the completion wait; otherwise it would reset a pointer that is
            // still empty, and the resolution would be stored afterwards.
            std::lock_guard lock(mutex);
            resolution = resolver.resolve(phone, [&](std::error_code, auto) {
                {
                    std::lock_guard inner(mutex);
                    // Destroys the resolution from inside its own callback, so the destructor must
                    // not wait for that callback to return. If it did, the wait at the end of the
                    // test would time out.
                    resolution.reset();
                }
                // Only once the lock is given back: the test, and the mutex with it, may end as
                // soon as this is set.
                done.set_value();
            });
        }
        EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

} // namespace
} // namespace vellisto
