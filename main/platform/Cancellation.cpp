#include "platform/Cancellation.h"

#include <cerrno>
#include <system_error>

namespace vellisto {

bool isCancellation(std::exception_ptr error) noexcept
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const std::system_error& e) {
        // asio::error::operation_aborted is ECANCELED in the system category.
        return e.code().value() == ECANCELED
            && (e.code().category() == std::system_category() || e.code().category() == std::generic_category());
    } catch (...) {
        return false;
    }
}

} // namespace vellisto
