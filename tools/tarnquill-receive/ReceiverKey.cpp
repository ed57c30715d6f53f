/*
 * Turns a receiver's secret, given as text or held in a file, into the 32-byte key. The file path
 * checks who may write to the folder before it reads anything, takes content of exactly key length
 * as raw bytes, and passes other content, trimmed, to the text decoder. Text that does not decode
 * gives nullopt, while a file that yields no key ends in an exception.
 */
#include "tarnquill-receive/ReceiverKey.h"

#include "platform/KeyFile.h"
#include "platform/System.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarnquill::receive {

std::optional<ReceiverKey> keyFromCode(std::string_view code)
{
    if (code.size() != 43)
        return std::nullopt;
    std::string base64;
    for (char c : code) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            base64.push_back(c);
        else if (c == '-')
            base64.push_back('+');
        else if (c == '_')
            base64.push_back('/');
        else
            return std::nullopt;
    }
    // EVP_DecodeBlock takes whole groups of four, so the 43 characters need one "=" to make 44. It
    // counts padding as a zero byte, hence 33 bytes out, of which the last is dropped.
    base64 += "=";
    unsigned char decoded[33];
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()))
        != 33)
        return std::nullopt;
    // The last character carries two unused bits; only the canonical form is a code.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 43 characters carry 258 bits, two more than the key. A final "E" (index 4) passes; "F"
    // (index 5) would decode to the same 32 bytes and is refused.
    if ((std::find(std::begin(alphabet), std::end(alphabet), code.back()) - std::begin(alphabet)) % 4 != 0)
        return std::nullopt;
    ReceiverKey key;
    std::copy_n(decoded, key.size(), key.begin());
    OPENSSL_cleanse(decoded, sizeof(decoded));
    return key;
}

ReceiverKey keyFromFile(const std::filesystem::path& file)
{
    namespace key_file = vellisto::key_file;
    const auto name = file.filename();
    auto folder = file.parent_path();
    // A bare file name has no parent path; the current folder is then the one checked.
    if (folder.empty())
        folder = ".";
    // Whoever may change the folder (or, through its parent, swap the folder) may swap the key.
    const auto othersMayChange = [](int fd) { return key_file::othersMayChange(vellisto::sys::fstat(fd)); };
    // Room for a pairing code with white space around it, and the 32 raw bytes; anything longer
    // is neither.
    std::array<std::uint8_t, maximumKeyFileSize> buffer {};
    key_file::Contents contents;
    try {
        const auto opened = key_file::openFolder(folder.string());
        // The file is later read through this same descriptor, so the folder checked is the folder
        // used.
        if (othersMayChange(opened.get()) || othersMayChange(key_file::openParent(opened.get()).get()))
            throw std::runtime_error("the key file " + file.string() + " is in a folder that other users can write to");
        // A path that ends in a folder ("/", ".", "..") names no file at all.
        if (name.empty() || name == "." || name == "..")
            contents = { key_file::Found::notAFile };
        else
            contents = key_file::read(opened.get(), name.c_str(), buffer);
    } catch (const std::system_error& e) {
        throw std::runtime_error("cannot read the key file " + file.string() + ": " + e.code().message());
    }
    if (contents.found == key_file::Found::notAFile)
        throw std::runtime_error("the key file " + file.string() + " is not a regular file");

    ReceiverKey key;
    std::optional<ReceiverKey> decoded;
    const std::string_view content(reinterpret_cast<const char*>(buffer.data()), contents.size);
    // Length decides first: 32 bytes are the key as they stand, even if printable, and are never
    // trimmed.
    if (contents.found == key_file::Found::file && content.size() == key.size()) {
        std::copy(content.begin(), content.end(), key.begin());
        OPENSSL_cleanse(buffer.data(), buffer.size());
        return key;
    }
    if (contents.found == key_file::Found::file) {
        const auto first = content.find_first_not_of(" \t\r\n");
        const auto last = content.find_last_not_of(" \t\r\n");
        // With one space before the code and a newline after, first is 1 and last is 43, which
        // gives 43 characters.
        if (first != std::string_view::npos)
            decoded = keyFromCode(content.substr(first, last - first + 1));
    }
    // Wiped only now, since content is a view into this buffer.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (!decoded)
        throw std::runtime_error("the key file " + file.string() + " holds neither a 32-byte key nor a pairing code");
    key = *decoded;
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return key;
}

} // namespace tarnquill::receive
