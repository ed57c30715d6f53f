#include "selection/BookContent.h"

#include "selection/BookCheck.h"

#include "platform/TransferError.h"

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vellisto {

namespace {

    // The error as the check saw it: the same code, and the same description where the check's
    // description is the label and the code's message that std::system_error makes of them.
    [[noreturn]] void throwSystemError(const VellistoBookCheckResult& result)
    {
        const std::error_code code(
            result.errorNumber, result.systemCategory ? std::system_category() : std::generic_category());
        std::string label = result.description;
        const std::string suffix = ": " + code.message();
        if (label.size() >= suffix.size() && label.ends_with(suffix))
            label.resize(label.size() - suffix.size());
        throw std::system_error(code, label);
    }

} // namespace

bool matchesFormat(std::string_view extension, const FileDescriptor& book)
{
    const VellistoCheckBook check = bookCheck();
    VellistoBookCheckResult result {};
    check(std::string(extension).c_str(), book.get(), &result);
    switch (result.outcome) {
    case VellistoBookCheckResult::matches:
        return true;
    case VellistoBookCheckResult::differs:
        return false;
    case VellistoBookCheckResult::encrypted:
        throw TransferError("This PDF is encrypted. Choose an unencrypted copy.");
    case VellistoBookCheckResult::systemError:
        throwSystemError(result);
    case VellistoBookCheckResult::outOfMemory:
        throw std::bad_alloc();
    default:
        throw std::runtime_error(result.description);
    }
}

} // namespace vellisto
