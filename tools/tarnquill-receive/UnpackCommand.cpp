#include "tarnquill-receive/Commands.h"

#include <cstdio>

namespace tarnquill::receive {

int unpack(const Arguments&)
{
    std::fputs("tarnquill-receive unpack: not available in this build\n", stderr);
    return 2;
}

} // namespace tarnquill::receive
