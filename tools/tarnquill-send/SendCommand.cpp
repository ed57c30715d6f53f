#include "tarnquill-send/Commands.h"

#include <cstdio>

namespace tarnquill::send {

int send(const Arguments&)
{
    std::fputs("tarnquill-send send: not available in this build\n", stderr);
    return 2;
}

} // namespace tarnquill::send
