#include "tarnquill-receive/Commands.h"

#include <cstdio>

namespace tarnquill::receive {

int serve(const Arguments&)
{
    std::fputs("tarnquill-receive serve: not available in this build\n", stderr);
    return 2;
}

} // namespace tarnquill::receive
