#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Secrets in memory: the pairing key and what is made from it.
namespace vellisto::secrets {

// Keeps this process out of core dumps for the rest of its run (and, with that, other processes
// of the same user from reading its memory). Key bytes pass through many buffers that are not
// ours, the keyring library's, D-Bus messages, the TLS library's, so the whole process is
// covered rather than one buffer. Called when a process first takes hold of a key; idempotent.
void keepOutOfDumps() noexcept;

// Whether this process is kept out of core dumps.
bool keptOutOfDumps() noexcept;

// Overwrites `bytes` with zeros in a way the compiler cannot leave out (OPENSSL_cleanse).
void wipe(void* bytes, std::size_t count) noexcept;
inline void wipe(std::span<std::uint8_t> bytes) noexcept
{
    wipe(bytes.data(), bytes.size());
}

// An allocator whose memory is wiped before it is given back, so a container of secrets leaves
// no copy behind when it grows, shrinks or is released.
template<class T, class Base = std::allocator<T>> struct WipingAllocator : Base {
    using value_type = T;
    template<class U> struct rebind {
        using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    WipingAllocator() = default;
    template<class U, class B>
    WipingAllocator(const WipingAllocator<U, B>& other) noexcept : Base(static_cast<const B&>(other))
    {
    }

    void deallocate(T* pointer, std::size_t count) noexcept
    {
        wipe(pointer, count * sizeof(T));
        Base::deallocate(pointer, count);
    }
};

template<class T, class A, class U, class B>
bool operator==(const WipingAllocator<T, A>& a, const WipingAllocator<U, B>& b) noexcept
{
    return static_cast<const A&>(a) == static_cast<const B&>(b);
}

} // namespace vellisto::secrets

namespace vellisto {

// Bytes of a key: wiped whenever the buffer is released.
using SecretBytes = std::vector<std::uint8_t, secrets::WipingAllocator<std::uint8_t>>;

} // namespace vellisto
