#pragma once

#include <filesystem>

namespace tarnquill::receive {

// Makes the library folder `folder` where it is missing: that folder alone, as mkdir does, or with
// `parents` every missing folder above it as well (mkdir -p). A folder already there is taken as
// it is. Throws vellisto::TransferError naming the folder: its parent is missing, it is something
// other than a folder, or it cannot be made.
void makeLibraryFolder(const std::filesystem::path& folder, bool parents);

} // namespace tarnquill::receive
