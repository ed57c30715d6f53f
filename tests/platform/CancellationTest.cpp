/*
 * Checks which exceptions isCancellation takes for a requested stop and which it leaves as
 * ordinary failures.
 */
#include "platform/Cancellation.h"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace vellisto {
namespace {

    TEST(Cancellation, RecognisesEveryFormOfAStop)
    {
        EXPECT_TRUE(isCancellation(std::make_exception_ptr(CancellationError {})));
        EXPECT_TRUE(isCancellation(std::make_exception_ptr(std::system_error(asio::error::operation_aborted))));
        // The same stop may arrive as a bare errno value in the generic category, not only through
        // Asio's constant.
        EXPECT_TRUE(isCancellation(std::make_exception_ptr(std::system_error(ECANCELED, std::generic_category()))));

        EXPECT_FALSE(isCancellation(nullptr));
        EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::system_error(asio::error::connection_reset))));
        EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category()))));
        // The message text does not count: only the exception's type and code decide.
        EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("cancelled"))));
    }

} // namespace
} // namespace vellisto
