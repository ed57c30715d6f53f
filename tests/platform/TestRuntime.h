#pragma once

#include "platform/Runtime.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace vellisto {

// The runtime the tests run on: `separate` when the environment variable VELLISTO_TEST_THREADS
// is "separate" (the ThreadSanitizer runs), `shared` otherwise.
inline RuntimeHost::Threads testRuntimeThreads()
{
    const char* value = std::getenv("VELLISTO_TEST_THREADS");
    return value && std::string_view(value) == "separate" ? RuntimeHost::Threads::separate
                                                          : RuntimeHost::Threads::shared;
}

// A runtime host that can also let time pass on main, for tests that check nothing happens.
class TestRuntimeHost : public RuntimeHost {
public:
    using RuntimeHost::RuntimeHost;

    // Runs the main context for `span`, then returns.
    void runFor(std::chrono::steady_clock::duration span)
    {
        auto& context = mainContext();
        context.restart();
        context.run_for(span);
    }
};

} // namespace vellisto
