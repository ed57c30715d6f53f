#include "tarnquill-send/Commands.h"

#include <cstdio>

namespace tarnquill::send {

int offer(const Arguments&)
{
    std::fputs("tarnquill-send offer: not available in this build\n", stderr);
    return 2;
}

} // namespace tarnquill::send
