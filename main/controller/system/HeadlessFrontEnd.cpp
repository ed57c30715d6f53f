/*
 * Answers the controller's front-end questions with fixed values or what the constructor was
 * given; the chooser's empty answer is posted to the main executor, so its completion never runs
 * inside the call to chooseItem.
 */
#include "controller/system/HeadlessFrontEnd.h"

#include <asio/post.hpp>

namespace vellisto {

HeadlessFrontEnd::HeadlessFrontEnd(Runtime runtime, std::shared_ptr<SharingService> sharing)
    : runtime_(std::move(runtime))
    , sharing_(std::move(sharing))
{
}

bool HeadlessFrontEnd::hasWindow()
{
    return false;
}

bool HeadlessFrontEnd::showsSheet()
{
    return false;
}

void HeadlessFrontEnd::chooseItem(
    const std::string&, std::function<void(std::vector<std::filesystem::path>)> completion)
{
    // Nobody to ask: as if the user cancelled.
    asio::post(runtime_.main, [completion = std::move(completion)] { completion({}); });
}

std::shared_ptr<SharingService> HeadlessFrontEnd::sharingService()
{
    return sharing_;
}

} // namespace vellisto
