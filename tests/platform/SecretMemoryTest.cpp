#include "platform/SecretMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace vellisto {
namespace {

    // Looks at every buffer as it is given back, before it is freed.
    std::vector<std::vector<std::uint8_t>> returned;

    template<class T> struct Recording : std::allocator<T> {
        using value_type = T;
        template<class U> struct rebind {
            using other = Recording<U>;
        };
        Recording() = default;
        template<class U> Recording(const Recording<U>&) noexcept { }
        void deallocate(T* pointer, std::size_t count)
        {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(pointer);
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
        ASSERT_EQ(returned.size(), 3u);
        for (const auto& bytes : returned) {
            EXPECT_FALSE(bytes.empty());
            EXPECT_TRUE(allZero(bytes));
        }
    }

} // namespace
} // namespace vellisto
