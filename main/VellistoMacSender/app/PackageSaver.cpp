#include "PackageSaver.h"

#include "platform/Publish.h"
#include "platform/System.h"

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

void saveCopy(const std::filesystem::path& from, const std::filesystem::path& to)
{
    FileDescriptor in = sys::open(from, O_RDONLY | O_CLOEXEC);
    if (!S_ISREG(sys::fstat(in.get()).st_mode))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");

    // The mode a new document gets (the umask applies), like any file the user saves. The part
    // never takes over a file that is already there.
    publish::TemporaryFile part(
        to, [&](int attempt) { return partName(to, attempt); }, 0666, 101);
    publish::copyAll(in.get(), part.fd(), from.string(), part.name());
    part.sync();
    part.close();
    part.place(to.filename(), publish::Placement::replacing);
    part.syncFolder(); // the new name lasts; a failure here no longer loses the file
}

} // namespace vellisto
