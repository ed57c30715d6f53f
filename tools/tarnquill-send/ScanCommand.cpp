#include "tarnquill-send/Commands.h"

#include <cstdio>

namespace tarnquill::send {

int scan(const Arguments&)
{
    std::fputs("tarnquill-send scan: not available in this build\n", stderr);
    return 2;
}

} // namespace tarnquill::send
