#pragma once

#include "support/Sandbox.h"

#include <filesystem>

namespace vellisto::testing {

// A small EPUB that passes the single-book content check.
inline std::filesystem::path sampleEpub()
{
    return std::filesystem::path(VELLISTO_SOURCE_DIR) / "tests" / "assets" / "package" / "book.epub";
}

inline std::filesystem::path copyEpub(const Sandbox& sandbox, const std::filesystem::path& relative)
{
    auto path = sandbox / relative;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(sampleEpub(), path);
    return path;
}

} // namespace vellisto::testing
