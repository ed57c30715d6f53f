/*
 * Computes SHA-256 in an OpenSSL context owned by each object: the constructor prepares it,
 * update() takes the bytes in order and finalize() closes it.
 */
#include "package/Sha256.h"

#include <new>

namespace vellisto {

namespace {

    // Fetched once: an implicit fetch on every initialisation costs a lookup per book.
    const EVP_MD* sha256()
    {
        // Initialised once even if several threads arrive together, and kept for the life of the
        // process.
        static const EVP_MD* const digest = [] {
            const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
            return fetched != nullptr ? fetched : EVP_sha256();
        }();
        return digest;
    }

} // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new())
{
    if (!context_ || EVP_DigestInit_ex(context_.get(), sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void Sha256::update(std::span<const std::uint8_t> bytes)
{
    // An empty span may have a null pointer, so it skips OpenSSL.
    if (!bytes.empty() && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
        throw std::bad_alloc();
}

Sha256::Digest Sha256::finalize()
{
    Digest digest {};
    unsigned int length = 0;
    // Ends the context; use a new object for further bytes.
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size())
        throw std::bad_alloc();
    return digest;
}

Sha256::Digest Sha256::of(std::span<const std::uint8_t> bytes)
{
    Sha256 hash;
    hash.update(bytes);
    return hash.finalize();
}

} // namespace vellisto
