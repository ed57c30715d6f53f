#pragma once

#include <cstddef>

namespace tarnquill::receive {

// Has the C library map every block of `bytes` or more on its own, so that it goes back to the
// system as soon as it is freed. A server keeps such blocks for each connection (the TLS
// stream's buffers, an offer as it arrives, a book's block); left to itself, the allocator
// starts serving blocks of that size from its heap once one of them has been freed, and the
// heap keeps the memory that many connections once held long after they have closed.
void returnLargeBlocksWhenFreed(std::size_t bytes = 65'536) noexcept;

} // namespace tarnquill::receive
