/*
 * Obtains the pairing key from a KeyStore and turns it into the text that is handed over.
 * loadOrCreate tries load first, and only a missing item leads to generating and adding a key.
 * Store and random source failures both surface as KeyringError. code and link touch no store and
 * work on their arguments alone.
 */
#include "pairing/PairingKey.h"

#include "pairing/KeyringError.h"
#include "pairing/SecretServiceStore.h"
#include "platform/Random.h"

#include <algorithm>
#include <openssl/evp.h>

namespace vellisto::PairingKey {

KeyQuery query(std::string_view applicationIdentifier)
{
    return KeyQuery {
        .service = std::string(applicationIdentifier.empty() ? defaultService : applicationIdentifier),
        .account = std::string(account),
    };
}

SecretBytes load(KeyStore& store, const KeyQuery& itemQuery)
{
    auto found = store.load(itemQuery);
    switch (found.status) {
    case KeyStore::Status::success:
        // Only a whole key is a key; anything else stays where it is and is reported.
        if (found.bytes.size() != byteCount)
            throw KeyringError(KeyringError::Kind::unavailable);
        // The bytes are a member of found, so without the move the return would copy the secret.
        return std::move(found.bytes);
    case KeyStore::Status::notFound:
        throw KeyringError(KeyringError::Kind::notFound);
    // Not an expected result of a lookup, so it counts as unavailable.
    case KeyStore::Status::duplicate:
    case KeyStore::Status::unavailable:
        break;
    }
    throw KeyringError(KeyringError::Kind::unavailable);
}

SecretBytes loadOrCreate(KeyStore& store, std::string_view applicationIdentifier, const RandomSource& random)
{
    const auto itemQuery = query(applicationIdentifier);
    try {
        return load(store, itemQuery);
    } catch (const KeyringError& error) {
        // Only a missing item may lead to a new key; a locked keyring or a value of the wrong
        // length must reach the caller.
        if (error.kind != KeyringError::Kind::notFound)
            throw;
    }

    // Sized in advance because the random source fills the span it is given and cannot grow it.
    SecretBytes key(byteCount, 0);
    try {
        if (random)
            random(key);
        else
            randomBytes(key);
    } catch (const std::exception&) {
        // Nothing has been added yet, so a later call can start afresh.
        throw KeyringError(KeyringError::Kind::unavailable);
    }

    switch (store.add(itemQuery, key)) {
    case KeyStore::Status::success:
        return key;
    case KeyStore::Status::duplicate:
        // Another instance stored its key first; that one is the installation's key.
        return load(store, itemQuery);
    case KeyStore::Status::notFound:
    case KeyStore::Status::unavailable:
        break;
    }
    throw KeyringError(KeyringError::Kind::unavailable);
}

SecretBytes loadOrCreate(std::string_view applicationIdentifier)
{
    SecretServiceStore store;
    return loadOrCreate(store, applicationIdentifier);
}

std::string code(std::span<const std::uint8_t> key)
{
    // For 32 bytes this is 4 * (34 / 3) = 44 characters, the last being one '=' that is erased
    // below, leaving 43. EVP_EncodeBlock also writes a terminating zero, which lands on the
    // string's own terminator.
    std::string text(4 * ((key.size() + 2) / 3), '\0');
    const int written
        = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), key.data(), static_cast<int>(key.size()));
    text.resize(static_cast<std::size_t>(written));
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    std::erase(text, '=');
    return text;
}

std::string link(std::string_view pairingCode)
{
    std::string text(linkPrefix);
    text += pairingCode;
    return text;
}

} // namespace vellisto::PairingKey
