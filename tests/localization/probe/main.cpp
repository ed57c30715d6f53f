// locale-probe: chooses the language as the programs do and prints a few texts of each subsystem,
// one "name=text" line each, for the table of texts under each locale (LanguageTest.cpp).

#include "controller/FailureMessage.h"
#include "controller/SenderText.h"
#include "desktop/FileManagerEntries.h"
#include "messages/FolderTransferTotals.h"
#include "package/FolderPackageFormat.h"
#include "pairing/KeyringError.h"
#include "platform/Localization.h"
#include "platform/TransferError.h"
#include "tarnquill-send/Progress.h"
#include "transport/NetworkError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

int main()
{
    using namespace vellisto;
    chooseLanguage();
    const auto print = [](const char* name, const std::string& text) { std::printf("%s=%s\n", name, text.c_str()); };

    print("selection.empty", TransferError("This file is empty. Choose a valid EPUB or PDF.").message);
    print(
        "selection.no-books", TransferError("There are no EPUB or PDF files to send in the selected folder.").message);
    print("selection.single-book-folder", localized("From computer"));
    FolderTransferTotals totals;
    totals.added = 5;
    totals.existing = 2;
    totals.skipped = 1;
    print("messages.summary", totals.summary());
    print("package.damaged", FolderPackageFormat::Failure(FolderPackageFormat::Failure::damaged).errorDescription());
    print("pairing.keyring", KeyringError(KeyringError::Kind::unavailable).errorDescription());
    print("desktop.title", FileManagerEntries::localizedTitle());
    print("controller.network",
        failureMessage(std::make_exception_ptr(NetworkError(std::make_error_code(std::errc::connection_reset)))));
    print("controller.no-space",
        failureMessage(std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category()))));
    print("controller.sending", senderText("Sending book %1$ld of %2$ld", { std::int64_t(3), std::int64_t(12) }));

    // The first plain progress line of tarnquill-send send, without the time it shows last.
    char* progress = nullptr;
    std::size_t progressSize = 0;
    if (std::FILE* stream = ::open_memstream(&progress, &progressSize)) {
        {
            tarnquill::send::Progress plain(senderText("Sending"), 1000, stream, false);
            plain.advance(100);
        }
        std::fclose(stream);
        std::string line(progress, progressSize);
        std::free(progress);
        print("tarnquill-send.progress", line.substr(0, line.rfind(", ")));
    }
    // The catalogue the toolkit's texts follow, and the environment children would inherit.
    print("language", chosenLanguage());
    const char* language = std::getenv("LANGUAGE");
    print("environment.LANGUAGE", language != nullptr ? language : "(unset)");
    return 0;
}
