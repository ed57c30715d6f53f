/*
 * Checks that secret bytes are wiped before their memory is freed, and that keys lie in memory
 * kept out of core dumps. To see the wiping, Recording sits beneath WipingAllocator and copies
 * each buffer into a shared list just before freeing it. The placement is checked by asking
 * secrets::excludedFromDumps and by reading the kernel's own flags for the mapping.
 */
#include "platform/SecretMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vellisto {
namespace {

    // Looks at every buffer as it is given back, before it is freed.
    std::vector<std::vector<std::uint8_t>> returned;

    template<class T> struct Recording : std::allocator<T> {
        using value_type = T;
        // A rebound allocator must remain a Recording; a plain std::allocator would free buffers
        // without recording them.
        template<class U> struct rebind {
            using other = Recording<U>;
        };
        Recording() = default;
        template<class U> Recording(const Recording<U>&) noexcept { }
        void deallocate(T* pointer, std::size_t count)
        {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(pointer);
            // The count is what was allocated, not the vector's size, so bytes beyond the last
            // element are checked too.
            returned.emplace_back(bytes, bytes + count * sizeof(T));
            std::allocator<T>::deallocate(pointer, count);
        }
    };
    template<class T, class U> bool operator==(const Recording<T>&, const Recording<U>&) noexcept
    {
        return true;
    }

    using Recorded = std::vector<std::uint8_t, secrets::WipingAllocator<std::uint8_t, Recording<std::uint8_t>>>;

    bool allZero(const std::vector<std::uint8_t>& bytes)
    {
        return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
    }

    TEST(SecretMemory, EveryBufferIsWipedBeforeItIsGivenBack)
    {
        returned.clear();
        {
            Recorded key(32, 0xA5);
            key.resize(4096, 0x5A); // the first buffer goes back as the key grows
            Recorded copy = key;
            copy.clear();
            copy.shrink_to_fit(); // the copy's as it shrinks
        } // and the key's as it is released
        // In order: the key's first 32 bytes, the copy's 4096 and the key's final 4096.
        ASSERT_EQ(returned.size(), 3u);
        for (const auto& bytes : returned) {
            EXPECT_FALSE(bytes.empty());
            EXPECT_TRUE(allZero(bytes));
        }
    }

    // The flags of the mapping that holds `address`, as /proc/self/smaps lists them.
    std::string mappingFlags(const void* address)
    {
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        std::ifstream smaps("/proc/self/smaps");
        bool inside = false;
        for (std::string line; std::getline(smaps, line);) {
            std::uintptr_t start = 0, end = 0;
            char dash = 0;
            // A mapping starts with a line holding a range such as 1000-2000, whose end is
            // exclusive. Field names like AnonHugePages also begin with a hex digit, so the dash
            // and a late colon are required as well.
            if (std::istringstream(line) >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > 8)
                inside = start <= at && at < end;
            else if (inside && line.rfind("VmFlags:", 0) == 0)
                return line.substr(8) + " ";
        }
        return {};
    }

    TEST(SecretMemory, KeysLieInLockedMemoryThatDumpsLeaveOut)
    {
        SecretBytes key(32, 0xA5);
        ASSERT_TRUE(secrets::excludedFromDumps(key.data()));
        const auto flags = mappingFlags(key.data());
        // The kernel's dd flag marks a mapping left out of core dumps. The spaces make it match as
        // a whole word, and mappingFlags appends one in case it comes last.
        EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
        SecretBytes copy = key;
        EXPECT_TRUE(secrets::excludedFromDumps(copy.data()));

        std::vector<std::uint8_t> ordinary(32);
        EXPECT_FALSE(secrets::excludedFromDumps(ordinary.data()));
        EXPECT_EQ(mappingFlags(ordinary.data()).find(" dd "), std::string::npos);
    }

    // More keys than the arena holds still work: the rest come from ordinary memory.
    TEST(SecretMemory, AFullArenaFallsBackToOrdinaryMemory)
    {
        std::vector<SecretBytes> keys;
        for (int i = 0; i < 2000; ++i)
            keys.emplace_back(32, static_cast<std::uint8_t>(i));
        EXPECT_TRUE(secrets::excludedFromDumps(keys.front().data()));
        // The first key must lie in the arena and the last outside it, which proves that the loop
        // went past the arena's end.
        EXPECT_FALSE(secrets::excludedFromDumps(keys.back().data()));
        // Values wrap at 256, so key 300 holds 44. Checking them all shows that no two keys share
        // memory and that none was damaged as the vector grew.
        for (int i = 0; i < 2000; ++i)
            EXPECT_EQ(keys[static_cast<std::size_t>(i)][31], static_cast<std::uint8_t>(i));
    }

} // namespace
} // namespace vellisto
