/*
 * Turns the URL text of a dropped item into a local path. localFilePath relies on parse to split
 * off scheme, host and decoded path, then applies the rules that make the result a local file.
 * Either step gives up with nullopt and neither reports a reason.
 */
#include "controller/FileURL.h"

#include "platform/Hex.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <span>
#include <string>

namespace vellisto {

namespace {

    // A URL string split the way a file URL is read. Nothing when the text is not a URL with a
    // scheme, or its escapes are malformed.
    struct URLParts {
        std::string scheme; // lower-cased
        std::optional<std::string> host;
        std::string path; // percent-decoded
    };

    std::optional<URLParts> parse(std::string_view text)
    {
        auto colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::nullopt;
        URLParts url;
        for (char c : text.substr(0, colon)) {
            bool valid = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
            if (!valid)
                return std::nullopt;
            url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // The scheme has at least one character here, because a colon at position 0 was turned
        // away above.
        if (!std::isalpha(static_cast<unsigned char>(url.scheme.front())))
            return std::nullopt;
        std::string_view rest = text.substr(colon + 1);
        // Cut before decoding, so an escaped "%3F" or "%23" stays part of the path.
        rest = rest.substr(0, rest.find_first_of("?#"));
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            auto slash = rest.find('/');
            url.host = std::string(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        }
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '%') {
                url.path += rest[i];
                continue;
            }
            // Both digits must be present: "%4" has i = 0 and size 2, so it is rejected, while
            // "%41" passes.
            if (i + 2 >= rest.size())
                return std::nullopt;
            std::uint8_t byte = 0;
            if (!hex::decode(rest.substr(i + 1, 2), std::span(&byte, 1)))
                return std::nullopt;
            url.path += static_cast<char>(byte);
            i += 2;
        }
        // A path with a NUL cannot name a file.
        if (url.path.find('\0') != std::string::npos)
            return std::nullopt;
        return url;
    }

} // namespace

std::optional<std::filesystem::path> localFilePath(std::string_view urlText)
{
    auto url = parse(urlText);
    if (!url || url->scheme != "file" || !url->path.starts_with("/"))
        return std::nullopt;
    if (url->host) {
        std::string host = *url->host;
        // parse lower-cases the scheme but leaves the host as written.
        std::transform(
            host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!host.empty() && host != "localhost")
            return std::nullopt;
    }
    return std::filesystem::path(url->path);
}

} // namespace vellisto
