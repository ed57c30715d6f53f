#include "messages/FolderTransferOffer.h"
#include "platform/Localization.h"
#include "platform/Random.h"
#include "platform/Unicode.h"
#include "selection/SourceFolder.h"
#include "selection/TransferTag.h"

#include <string>

namespace vellisto {

namespace {

    // Source labels: changing one would give every source a new identifier.
    constexpr std::string_view folderLabel = "vellisto-folder-source-v1";
    constexpr std::string_view singleBooksLabel = "vellisto-single-books-source-v1";

    // The canonical path without a trailing "/" (the root keeps its one "/").
    std::string canonicalText(const std::filesystem::path& url)
    {
        std::string text = url.native();
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text;
    }

    std::string lastComponent(const std::string& path)
    {
        auto slash = path.find_last_of('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

} // namespace

FolderTransferOffer SourceFolder::offer(std::span<const std::uint8_t> key) const
{
    FolderTransferOffer offer;
    std::string message;
    if (isSingleBook) {
        offer.rootName = localized("From computer");
        message = singleBooksLabel;
    } else {
        const std::string path = canonicalText(url);
        offer.rootName = lastComponent(path);
        // The one place a path is normalised: the same folder must keep its identifier whichever
        // normalisation form the path was typed or reported in.
        message.reserve(folderLabel.size() + 1 + path.size());
        message += folderLabel;
        message += '\0';
        message += unicode::nfc(path);
    }
    offer.sourceID = transferTag(key, message, 32);
    offer.files.reserve(files.size());
    for (const auto& file : files)
        offer.files.push_back({ .path = file.path, .byteCount = file.byteCount() });
    offer.directories = directories;
    offer.unsupportedCount = unsupportedCount;
    offer.version = 2;
    offer.id = randomUUID();
    return offer;
}

} // namespace vellisto
