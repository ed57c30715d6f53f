/*
 * Exercises the system-call wrappers against real calls: failures that throw or fill an error
 * code, and a blocked read that has to survive signals. The first test goes through the throwing
 * form, the reporting form, the fallback for an unset errno and the relabelling of an error. The
 * second installs its own signal handler and uses a helper thread, so the order of joining and
 * restoring at its end matters.
 */
#include "platform/System.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace vellisto {
namespace {

    TEST(System, FailuresAreErrorsWithTheirCodeOrErrorCodesWhenAsked)
    {
        try {
            sys::open("/nonexistent/vellisto", O_RDONLY);
            FAIL() << "opened nothing";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
            EXPECT_EQ(error.code().category(), std::generic_category());
        }

        // The forms that report instead of throwing, as a C callback needs them.
        std::error_code error = std::make_error_code(std::errc::interrupted);
        // The code starts out as `interrupted`, so the comparison after this call passes only if
        // the call overwrote it.
        EXPECT_FALSE(sys::open("/nonexistent/vellisto", O_RDONLY, 0, error));
        EXPECT_EQ(error, std::errc::no_such_file_or_directory);
        std::byte buffer[4];
        EXPECT_EQ(sys::preadSome(-1, buffer, 0, error), 0u);
        EXPECT_EQ(error, std::errc::bad_file_descriptor);
        EXPECT_TRUE(sys::stat("/", error).has_value());
        EXPECT_FALSE(error) << "success clears the code";

        // A library that fails without setting errno still gives a code.
        sys::clearErrno();
        try {
            sys::throwErrno("library", EINVAL);
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::invalid_argument);
            // The label and its colon take 8 characters; the wording after them is not compared.
            EXPECT_EQ(std::string(e.what()).substr(0, 8), "library:");
        }

        // Relabelled: the code stays, the text names the file.
        try {
            sys::labelled("Book.epub", [] { return sys::lstat("/nonexistent/vellisto"); });
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            EXPECT_EQ(std::string(e.what()).substr(0, 10), "Book.epub:");
        }
    }

    TEST(System, InterruptedCallsAreRetried)
    {
        // A signal handler without SA_RESTART makes a blocked read fail with EINTR.
        struct sigaction action { };
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        struct sigaction saved { };
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        FileDescriptor readEnd(ends[0]), writeEnd(ends[1]);
        std::atomic<bool> reading = true;
        const pthread_t reader = ::pthread_self();
        std::thread interrupter([&] {
            // At most five signals go out 10 ms apart, so about 50 ms pass before the write that
            // lets the read return. A signal may land before the reader blocks, which is why one
            // would not be enough.
            for (int i = 0; i < 5 && reading; ++i) {
                ::pthread_kill(reader, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            sys::writeAll(writeEnd.get(), std::string_view("late"));
        });
        std::uint8_t bytes[4] {};
        std::size_t got = 0;
        EXPECT_NO_THROW(got = sys::readSome(readEnd.get(), bytes));
        reading = false;
        // Joined before the old handler comes back: a SIGUSR1 arriving after that could meet the
        // default action, which ends the process.
        interrupter.join();
        ::sigaction(SIGUSR1, &saved, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), got), "late");
    }

} // namespace
} // namespace vellisto
