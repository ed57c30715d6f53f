#include "PackageSaver.h"

#include "platform/Publish.h"

#include <string>
#include <unistd.h>

namespace vellisto {

namespace {

    // A hidden name beside `to` for the copy while it is written; `attempt` makes it unique.
    std::string partName(const std::filesystem::path& to, int attempt)
    {
        return "." + to.filename().string() + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt)
            + ".part";
    }

} // namespace

void savePackage(const std::filesystem::path& from, const std::filesystem::path& to, const SaveProgress& progress,
    const CancellationCheck& check)
{
    // The mode a new document gets (the umask applies), like any file the user saves. The part
    // never takes over a file that is already there.
    const publish::Saving saving { .how = publish::Placement::replacing,
        .moving = true,
        .partName = [&](int attempt) { return partName(to, attempt); },
        .mode = 0666,
        .attempts = 101 };
    std::error_code unknown;
    auto size = std::filesystem::file_size(from, unknown);
    std::int64_t total = unknown ? 0 : static_cast<std::int64_t>(size);
    if (progress)
        progress(0, total);
    publish::saveIntoPlace(from, to, saving, [&](std::int64_t copied, std::int64_t all) {
        checkCancellation(check);
        total = all;
        if (progress)
            progress(copied, all);
    });
    if (progress)
        progress(total, total);
}

} // namespace vellisto
