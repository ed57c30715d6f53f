#include "PackageSaver.h"

#include "platform/Publish.h"
#include "platform/System.h"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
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

void saveCopy(const std::filesystem::path& from, const std::filesystem::path& to, const SaveProgress& progress)
{
    FileDescriptor in = sys::open(from, O_RDONLY | O_CLOEXEC);
    const auto status = sys::fstat(in.get());
    if (!S_ISREG(status.st_mode))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");
    const std::int64_t total = status.st_size;

    // The mode a new document gets (the umask applies), like any file the user saves. The part
    // never takes over a file that is already there.
    publish::TemporaryFile part(
        to, [&](int attempt) { return partName(to, attempt); }, 0666, 101);
    // The copy goes piece by piece; before each piece, the part's length is what was copied.
    const auto report = [&] {
        if (progress)
            progress(std::min<std::int64_t>(::lseek(part.fd(), 0, SEEK_CUR), total), total);
    };
    publish::copyAll(in.get(), part.fd(), from.string(), part.name(), report);
    part.sync();
    part.close();
    part.place(to.filename(), publish::Placement::replacing);
    part.syncFolder(); // the new name lasts; a failure here no longer loses the file
    if (progress)
        progress(total, total);
}

} // namespace vellisto
