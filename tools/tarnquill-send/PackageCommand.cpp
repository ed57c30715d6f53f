#include "tarnquill-send/Commands.h"

#include <cstdio>

namespace tarnquill::send {

int package(const Arguments&)
{
    std::fputs("tarnquill-send package: not available in this build\n", stderr);
    return 2;
}

} // namespace tarnquill::send
