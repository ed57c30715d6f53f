#pragma once

#include <exception>
#include <functional>
#include <stdexcept>

namespace vellisto {

// Thrown when work stops because it was asked to. Cancelled work ends silently: it never
// becomes a failure message.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("cancelled") { }
};

// Called by long-running work before each piece; throws CancellationError once a stop was asked
// for. An empty check never stops.
using CancellationCheck = std::function<void()>;

inline void checkCancellation(const CancellationCheck& check)
{
    if (check)
        check();
}

// True for CancellationError and for an asio/std error whose code is operation_aborted (ECANCELED).
bool isCancellation(std::exception_ptr error) noexcept;

} // namespace vellisto
