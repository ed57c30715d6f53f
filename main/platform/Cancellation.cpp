#include "platform/Cancellation.h"

#include <asio/error.hpp>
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
        // Asio reports an aborted operation in a category of its own, not std::system_category().
        if (e.code() == asio::error::operation_aborted)
            return true;
        return e.code().value() == ECANCELED
            && (e.code().category() == std::system_category() || e.code().category() == std::generic_category());
    } catch (...) {
        return false;
    }
}

} // namespace vellisto
