/*
 * Tries to create the library folder first and looks at the result afterwards: either way of
 * creating lets an existing entry pass, and one final stat decides whether it is a folder. Every
 * refusal goes through one helper that attaches the path to the error.
 */
#include "tarnquill-receive/LibraryFolder.h"

#include "controller/SenderText.h"
#include "platform/TransferError.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace tarnquill::receive {

namespace {

    [[noreturn]] void refuse(const std::string& text, const std::filesystem::path& folder)
    {
        throw vellisto::TransferError(
            text, vellisto::FailureSubject { .kind = vellisto::FailureSubject::Kind::item, .path = folder.string() });
    }

} // namespace

void makeLibraryFolder(const std::filesystem::path& folder, bool parents)
{
    using vellisto::senderText;
    if (parents) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error && error != std::errc::file_exists)
            refuse(senderText("Couldn’t make the library folder: %@.", { error.message() }), folder);
    } else if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        // Kept at once, because the calls that build the message may change errno.
        const int cause = errno;
        if (cause == ENOENT)
            refuse(senderText("The folder above the library doesn’t exist. Make it, or give --parents."), folder);
        refuse(senderText("Couldn’t make the library folder: %@.",
                   { std::error_code(cause, std::generic_category()).message() }),
            folder);
    }
    // stat follows links, so a link to a folder passes, while a file or a dangling link is
    // refused.
    struct stat info { };
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        refuse(senderText("The library isn’t a folder."), folder);
}

} // namespace tarnquill::receive
