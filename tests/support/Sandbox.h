#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vellisto::testing {

// A private temporary folder, removed with everything in it (whatever its modes, however deep) when
// the sandbox goes, with helpers to make files, folders, links and FIFOs below it. Paths are given
// relative to the sandbox; deep ones are made step by step from folder descriptors, so a tree may
// be longer than the system's path limit.
class Sandbox {
public:
    Sandbox()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vellisto-test-XXXXXX").native();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~Sandbox()
    {
        // rm walks by descriptors, so it also removes trees past the path limit.
        std::string command = "chmod -R u+rwx '" + root_.native() + "' 2>/dev/null; rm -rf '" + root_.native() + "'";
        [[maybe_unused]] int status = std::system(command.c_str());
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return root_ / relative; }

    // Makes every missing folder on the way to `relative` (which is itself made a folder).
    void folder(const std::vector<std::string>& relative) const { close(openFolder(relative, relative.size())); }
    void folder(const std::string& relative) const { folder(split(relative)); }

    // A file with `content`, folders made as needed.
    void file(const std::vector<std::string>& relative, std::string_view content = "x") const
    {
        int fd = create(relative);
        if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            fail("write");
        close(fd);
    }
    void file(const std::string& relative, std::string_view content = "x") const { file(split(relative), content); }

    // A sparse file of `size` bytes (costs no space).
    void sparse(const std::string& relative, std::int64_t size) const
    {
        int fd = create(split(relative));
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            fail("ftruncate");
        close(fd);
    }

    // A file of `bytes`, folders made as needed; its path.
    std::filesystem::path write(const std::filesystem::path& relative, const std::vector<std::uint8_t>& bytes) const
    {
        file(split(relative.string()), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return root_ / relative;
    }

    void link(const std::string& target, const std::string& relative) const
    {
        if (::symlink(target.c_str(), (root_ / relative).c_str()) != 0)
            fail("symlink");
    }
    void fifo(const std::string& relative) const
    {
        if (::mkfifo((root_ / relative).c_str(), 0644) != 0)
            fail("mkfifo");
    }

    static std::vector<std::string> split(const std::string& relative)
    {
        std::vector<std::string> out;
        std::size_t i = 0;
        while (i <= relative.size()) {
            std::size_t end = relative.find('/', i);
            if (end == std::string::npos)
                end = relative.size();
            if (end > i)
                out.emplace_back(relative, i, end - i);
            i = end + 1;
        }
        return out;
    }

private:
    std::filesystem::path root_;

    [[noreturn]] static void fail(const char* what)
    {
        throw std::runtime_error(std::string(what) + " failed in the sandbox");
    }
    static void close(int fd) { ::close(fd); }

    // Opens (making as needed) the first `count` components of `relative` as folders.
    int openFolder(const std::vector<std::string>& relative, std::size_t count) const
    {
        int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            fail("open");
        for (std::size_t i = 0; i < count; ++i) {
            if (::mkdirat(fd, relative[i].c_str(), 0755) != 0 && errno != EEXIST)
                fail("mkdirat");
            int next = ::openat(fd, relative[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            if (next < 0)
                fail("openat");
            fd = next;
        }
        return fd;
    }

    int create(const std::vector<std::string>& relative) const
    {
        int folderFd = openFolder(relative, relative.size() - 1);
        int fd = ::openat(folderFd, relative.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::close(folderFd);
        if (fd < 0)
            fail("openat");
        return fd;
    }
};

// Bytes that differ from piece to piece, so a misplaced piece shows.
inline std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint32_t seed = 1)
{
    std::vector<std::uint8_t> bytes(count);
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
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace vellisto::testing
