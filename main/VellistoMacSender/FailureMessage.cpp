#include "VellistoMacSender/FailureMessage.h"

#include "VellistoMacSender/SenderText.h"
#include "platform/LocalizedError.h"
#include "transport/NetworkError.h"

#include <cerrno>
#include <system_error>

namespace vellisto {

std::string failureMessage(std::exception_ptr error)
{
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError&) {
        text = senderText("The connection was interrupted. Try sending again.");
    } catch (const std::system_error& e) {
        const auto& category = e.code().category();
        int code = e.code().value();
        bool platform = category == std::generic_category() || category == std::system_category();
        if (platform && (code == ENOSPC || code == EDQUOT))
            text = senderText(
                "There isn’t enough space on your Mac to prepare the transfer. Free up some space and try again.");
        else if (platform && (code == EACCES || code == EPERM))
            text = senderText(
                "Tarnquill Sender couldn’t access your selection. Check its permissions in Finder and try again.");
    } catch (const LocalizedError& e) {
        text = e.errorDescription();
    } catch (...) {
    }
    if (text.empty())
        text = senderText(
            "Couldn’t prepare the transfer. Check access to your selection and the available space on your Mac.");
    return text;
}

std::string localizedDescription(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const LocalizedError& e) {
        return e.errorDescription();
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

} // namespace vellisto
