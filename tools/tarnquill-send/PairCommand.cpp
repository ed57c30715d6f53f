#include "tarnquill-send/Commands.h"

#include <cstdio>

namespace tarnquill::send {

int pair(const Arguments&)
{
    std::fputs("tarnquill-send pair: not available in this build\n", stderr);
    return 2;
}

} // namespace tarnquill::send
