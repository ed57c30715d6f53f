#include "desktop/RunningProgram.h"

namespace vellisto::desktop {

std::filesystem::path runningExecutable()
{
    return std::filesystem::read_symlink("/proc/self/exe");
}

} // namespace vellisto::desktop
