/*
 * Gives tests a throwaway directory and repeatable file contents. A Sandbox makes its folder on
 * construction and deletes it on destruction, so paths obtained from it go stale when it leaves
 * scope. Tests fill it with write, usually from patternBytes, and compare results through readAll.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellisto::testing {

// A private folder removed with everything in it when the test ends.
class Sandbox {
public:
    Sandbox()
    {
        // mkdtemp replaces the six X characters in place, so it needs this mutable copy; root_ is
        // taken afterwards.
        auto pattern = (std::filesystem::temp_directory_path() / "vellisto-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~Sandbox()
    {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy would delete the folder while the other object still used it.
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const noexcept { return root_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return root_ / relative; }

    std::filesystem::path write(const std::filesystem::path& relative, const std::vector<std::uint8_t>& bytes) const
    {
        auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
        return path;
    }

private:
    std::filesystem::path root_;
};

// Bytes that differ from piece to piece, so a misplaced piece shows.
inline std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint32_t seed = 1)
{
    std::vector<std::uint8_t> bytes(count);
    // Seed 0 starts at 1, since a xorshift state of 0 would yield only zeros.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

inline std::vector<std::uint8_t> readAll(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace vellisto::testing
