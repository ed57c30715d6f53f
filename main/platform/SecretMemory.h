#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

// Secrets in memory: the pairing key and what is made from it.
namespace vellisto::secrets {

// Memory for secrets from a small arena that is locked in RAM and excluded from core dumps
// (OpenSSL's secure heap, mlock and MADV_DONTDUMP). Should the arena be full, ordinary memory
// is used. Throws std::bad_alloc when there is none.
void* allocate(std::size_t count);
// Wipes the `count` bytes at `bytes` and gives them back; nullptr is ignored.
void release(void* bytes, std::size_t count) noexcept;
// Whether `bytes` lies in that arena.
bool excludedFromDumps(const void* bytes) noexcept;

// Overwrites `bytes` with zeros in a way the compiler cannot leave out (OPENSSL_cleanse).
void wipe(void* bytes, std::size_t count) noexcept;

// Makes the whole process non-dumpable for the rest of its run: no core file, and /proc/<pid>/mem
// and ptrace closed to the user's other processes. This also covers the copies of a key that
// are not ours (the keyring library's, D-Bus's, the TLS library's), but it closes /proc/<pid>/root
// to the desktop portal as well, which then refuses every request of the process; so only the
// command-line tools, which use no portal, call it when they take hold of a key. Idempotent.
void keepOutOfDumps() noexcept;
bool keptOutOfDumps() noexcept;

// Memory from the secure arena, given back without wiping (WipingAllocator wipes).
template<class T> struct SecureArena {
    using value_type = T;
    SecureArena() = default;
    template<class U> SecureArena(const SecureArena<U>&) noexcept { }
    T* allocate(std::size_t count) { return static_cast<T*>(secrets::allocate(count * sizeof(T))); }
    void deallocate(T* pointer, std::size_t) noexcept { secrets::release(pointer, 0); }
};
template<class T, class U> bool operator==(const SecureArena<T>&, const SecureArena<U>&) noexcept
{
    return true;
}

// An allocator whose memory is wiped before it is given back, so a container of secrets leaves
// no copy behind when it grows, shrinks or is released.
template<class T, class Base = SecureArena<T>> struct WipingAllocator : Base {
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

// Bytes of a key: kept out of core dumps, and wiped whenever the buffer is released.
using SecretBytes = std::vector<std::uint8_t, secrets::WipingAllocator<std::uint8_t>>;

} // namespace vellisto
