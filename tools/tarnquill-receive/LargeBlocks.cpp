#include "tarnquill-receive/LargeBlocks.h"

#include <malloc.h>

namespace tarnquill::receive {

void returnLargeBlocksWhenFreed(std::size_t bytes) noexcept
{
    // A fixed threshold also turns off the allocator's own adjustment of it.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

} // namespace tarnquill::receive
