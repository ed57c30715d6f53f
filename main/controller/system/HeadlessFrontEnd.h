#pragma once

#include "controller/SenderServices.h"
#include "platform/Runtime.h"

#include <memory>

namespace vellisto {

// The front-end part of a front end without a window, such as the command-line tools: no window
// and so no sheet, a chooser that answers as if the user cancelled, and the sharing service it is
// given (none: packages cannot be shared).
class HeadlessFrontEnd final : public SenderFrontEnd {
public:
    explicit HeadlessFrontEnd(Runtime runtime, std::shared_ptr<SharingService> sharing = nullptr);

    bool hasWindow() override;
    bool showsSheet() override;
    void chooseItem(
        const std::string& prompt, std::function<void(std::vector<std::filesystem::path>)> completion) override;
    std::shared_ptr<SharingService> sharingService() override;

private:
    Runtime runtime_;
    std::shared_ptr<SharingService> sharing_;
};

} // namespace vellisto
