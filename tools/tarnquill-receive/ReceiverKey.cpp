/*
 * Turns a pairing code or a key file into the 32 raw key bytes. The file reader takes content of
 * exactly 32 bytes as the key itself and hands anything else, trimmed, to the code decoder. The
 * decoder answers bad input with nullopt, which the file reader turns into an exception.
 */
#include "tarnquill-receive/ReceiverKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tarnquill::receive {

std::optional<ReceiverKey> keyFromCode(std::string_view code)
{
    if (code.size() != 43)
        return std::nullopt;
    // EVP_DecodeBlock knows only the standard alphabet, so '-' and '_' are mapped to '+' and '/'.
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
    base64 += "=";
    // 44 characters decode to 33 bytes, because the padding counts as a zero byte; the copy below
    // leaves it out.
    unsigned char decoded[33];
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()))
        != 33)
        return std::nullopt;
    // The last character carries two unused bits; only the canonical form is a code.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 43 characters carry 258 bits for a 256-bit key. A final 'E' (index 4) passes; 'F' (index 5)
    // would give the same key and is refused.
    if ((std::find(std::begin(alphabet), std::end(alphabet), code.back()) - std::begin(alphabet)) % 4 != 0)
        return std::nullopt;
    ReceiverKey key;
    std::copy_n(decoded, key.size(), key.begin());
    OPENSSL_cleanse(decoded, sizeof(decoded));
    return key;
}

ReceiverKey keyFromFile(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        throw std::runtime_error("cannot read the key file " + file.string());
    std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    ReceiverKey key;
    // Checked before trimming, since a raw key may begin or end with bytes that look like white
    // space.
    if (content.size() == key.size()) {
        std::copy(content.begin(), content.end(), key.begin());
        OPENSSL_cleanse(content.data(), content.size());
        return key;
    }
    const auto first = content.find_first_not_of(" \t\r\n");
    const auto last = content.find_last_not_of(" \t\r\n");
    std::optional<ReceiverKey> decoded;
    if (first != std::string::npos)
        decoded = keyFromCode(std::string_view(content).substr(first, last - first + 1));
    OPENSSL_cleanse(content.data(), content.size());
    if (!decoded)
        throw std::runtime_error("the key file " + file.string() + " holds neither a 32-byte key nor a pairing code");
    key = *decoded;
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return key;
}

} // namespace tarnquill::receive
