/*
 * Takes a path's last name from its text, consulting the disk only for dot names.
 */
#include "controller/SelectionPath.h"

#include <system_error>

namespace vellisto {

std::string lastPathComponent(const std::filesystem::path& url)
{
    std::string text = url.string();
    // Stops at one character, so "///" still ends as "/".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    if (text == "/")
        return text;
    auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::filesystem::path selectedItem(const std::filesystem::path& path)
{
    const std::string last = lastPathComponent(path);
    if (last != "." && last != "..")
        return path;
    // With an error code, a missing folder yields the original path instead of throwing.
    std::error_code error;
    auto folder = std::filesystem::canonical(path, error);
    return error ? path : folder;
}

} // namespace vellisto
