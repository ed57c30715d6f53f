/*
 * Checks how a pairing key is created, read back and refused, with a map in memory standing in for
 * the keyring. MemoryStore counts its loads and adds, can be told to fail, and can let a rival
 * writer act inside add, so each test steers one call of loadOrCreate and then looks at the
 * counters and the items left behind. Expected failures go through failureOf, which reduces them
 * to a kind. The PairingCode tests turn keys into text and decode that text independently with
 * OpenSSL.
 */
#include "pairing/PairingKey.h"
#include "pairing/KeyringError.h"
#include "platform/SecretMemory.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <openssl/evp.h>
#include <optional>
#include <stdexcept>
#include <string_view>

using namespace vellisto;

namespace {

using Bytes = SecretBytes;
using Status = KeyStore::Status;

// A keyring in memory: one value per query, never replaced, and failures on request.
class MemoryStore final : public KeyStore {
public:
    // Keyed by service and account together, so the same account under two services is two
    // separate items.
    std::map<std::pair<std::string, std::string>, Bytes> items;
    std::optional<Status> loadFailure; // returned by load instead of looking
    std::optional<Status> addFailure; // returned by add instead of storing
    std::function<void()> beforeAdd; // another process, acting between load and add
    int loads = 0;
    int adds = 0;

    Lookup load(const KeyQuery& query) override
    {
        // Counted before the failure is looked at, so refused loads show in the tests too.
        ++loads;
        if (loadFailure)
            return { .status = *loadFailure, .bytes = {} };
        auto item = items.find({ query.service, query.account });
        if (item == items.end())
            return { .status = Status::notFound, .bytes = {} };
        return { .status = Status::success, .bytes = item->second };
    }

    Status add(const KeyQuery& query, std::span<const std::uint8_t> value) override
    {
        ++adds;
        // The hook is taken out before it runs, so it acts on one add only. It runs ahead of the
        // insertion, so an item it puts there makes this same add answer duplicate.
        if (beforeAdd)
            std::exchange(beforeAdd, nullptr)();
        if (addFailure)
            return *addFailure;
        // try_emplace leaves an item that is already there untouched, which is how a stored key
        // survives a competing add.
        auto [item, inserted] = items.try_emplace({ query.service, query.account }, value.begin(), value.end());
        return inserted ? Status::success : Status::duplicate;
    }

    // Goes around load and add: it overwrites what is there and moves no counter, so tests can set
    // up items without disturbing the counts.
    void put(std::string_view service, Bytes value)
    {
        items[{ std::string(service), std::string(PairingKey::account) }] = std::move(value);
    }
    // Null when there is no such item. The pointer leads into the map, so it shows the item as it
    // is now, and it is good only while that item exists.
    const Bytes* stored(std::string_view service = PairingKey::defaultService) const
    {
        auto item = items.find({ std::string(service), std::string(PairingKey::account) });
        return item == items.end() ? nullptr : &item->second;
    }
};

// Makes recognisable bytes in steps of 7, modulo 256: pattern(32, 200) starts 200, 207 and reaches
// 0 at index 8. With 32 bytes no value repeats, so a shifted or swapped byte shows.
Bytes pattern(std::size_t length, std::uint8_t first)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i * 7);
    return bytes;
}

// Runs the call and returns the kind of its KeyringError, checking the message on the way. Another
// exception type is not caught here and fails the test by itself. With no exception the failure is
// recorded, and notFound is returned merely because something must be; the callers expect
// unavailable.
KeyringError::Kind failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const KeyringError& error) {
        EXPECT_EQ(error.errorDescription(), "The keyring isn’t available for connecting to Tarnquill.");
        return error.kind;
    }
    ADD_FAILURE() << "no KeyringError";
    return KeyringError::Kind::notFound;
}

TEST(PairingKey, CreatesOnceAndThenKeepsTheStoredKey)
{
    MemoryStore store;
    const auto first = PairingKey::loadOrCreate(store);
    ASSERT_EQ(first.size(), 32u);
    // An assertion, not an expectation, because the next line dereferences the pointer.
    ASSERT_NE(store.stored(), nullptr);
    EXPECT_EQ(*store.stored(), first);
    EXPECT_EQ(store.items.size(), 1u);

    const auto second = PairingKey::loadOrCreate(store);
    EXPECT_EQ(second, first);
    EXPECT_EQ(store.adds, 1) << "the second call must not write";
}

// Created or read back, the key lies in memory that core dumps leave out.
TEST(PairingKey, TheKeyIsKeptOutOfCoreDumps)
{
    MemoryStore store;
    const auto created = PairingKey::loadOrCreate(store);
    const auto loaded = PairingKey::loadOrCreate(store);
    EXPECT_TRUE(secrets::excludedFromDumps(created.data()));
    EXPECT_TRUE(secrets::excludedFromDumps(loaded.data()));
}

TEST(PairingKey, AStoredWholeKeyIsReturnedAsItIs)
{
    for (const Bytes& key : { Bytes(32, 0x00), Bytes(32, 0xFF), pattern(32, 3) }) {
        MemoryStore store;
        store.put(PairingKey::defaultService, key);
        EXPECT_EQ(PairingKey::loadOrCreate(store), key);
        // No add means the key came straight from the read and was not written back.
        EXPECT_EQ(store.adds, 0);
    }
}

TEST(PairingKey, AStoredValueOfAnotherLengthIsRefusedAndLeftInPlace)
{
    // 31 and 33 sit on either side of the one accepted length, 32. Length 0 is an item that exists
    // but is empty, which must not be taken for a missing one.
    for (std::size_t length : { 0u, 1u, 16u, 31u, 33u, 64u }) {
        SCOPED_TRACE(length);
        MemoryStore store;
        const auto value = pattern(length, 9);
        store.put(PairingKey::defaultService, value);
        // The second attempt would succeed if the first had deleted or replaced the bad value.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ(failureOf([&] { PairingKey::loadOrCreate(store); }), KeyringError::Kind::unavailable);
        EXPECT_EQ(store.adds, 0);
        EXPECT_EQ(*store.stored(), value);
    }
}

TEST(PairingKey, FailuresOfTheStoreAndTheRandomSource)
{
    struct Case {
        std::string_view name;
        std::optional<Status> loadFailure = {};
        std::optional<Status> addFailure = {};
        bool randomFails = false;
        // How many adds the call gets to: 0 when the read or the random source stops it first, 1
        // when the add itself is what fails.
        int adds = 0;
    };
    const Case cases[] = {
        { .name = "read unavailable", .loadFailure = Status::unavailable },
        { .name = "read answers a status it has no business with", .loadFailure = Status::duplicate },
        { .name = "random source fails", .randomFails = true },
        { .name = "add unavailable", .addFailure = Status::unavailable, .adds = 1 },
        { .name = "add answers not found", .addFailure = Status::notFound, .adds = 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store;
        store.loadFailure = c.loadFailure;
        store.addFailure = c.addFailure;
        PairingKey::RandomSource random;
        if (c.randomFails)
            random = [](std::span<std::uint8_t>) { throw std::runtime_error("no entropy"); };
        // failureOf catches KeyringError alone, so the runtime_error of the random source has to
        // arrive here already translated.
        EXPECT_EQ(failureOf([&] { PairingKey::loadOrCreate(store, {}, random); }), KeyringError::Kind::unavailable);
        EXPECT_EQ(store.adds, c.adds);
        EXPECT_TRUE(store.items.empty());
    }
}

// The first load finds nothing, the hook stores the winner's key during add, add answers
// duplicate, and the second load returns that key. Returning the generated key instead would leave
// two parties with different keys.
TEST(PairingKey, LosingTheRaceAdoptsTheWinnersKey)
{
    MemoryStore store;
    const auto winner = pattern(32, 200);
    store.beforeAdd = [&] { store.put(PairingKey::defaultService, winner); };
    EXPECT_EQ(PairingKey::loadOrCreate(store), winner);
    EXPECT_EQ(store.loads, 2);
    EXPECT_EQ(*store.stored(), winner);
}

TEST(PairingKey, AfterADuplicateTheReReadDecides)
{
    // The winner stored something that is not a key.
    MemoryStore store;
    store.beforeAdd = [&] { store.put(PairingKey::defaultService, pattern(16, 1)); };
    EXPECT_EQ(failureOf([&] { PairingKey::loadOrCreate(store); }), KeyringError::Kind::unavailable);
    EXPECT_EQ(store.stored()->size(), 16u);

    // The keyring went away between the add and the re-read.
    MemoryStore gone;
    // The failure is switched on inside add because setting it earlier would stop the first load,
    // and the re-read would never be reached.
    gone.beforeAdd = [&] {
        gone.put(PairingKey::defaultService, pattern(32, 1));
        gone.loadFailure = Status::unavailable;
    };
    EXPECT_EQ(failureOf([&] { PairingKey::loadOrCreate(gone); }), KeyringError::Kind::unavailable);
    EXPECT_EQ(gone.loads, 2);
}

// Service and account are what a stored item is found by. If either literal changed, the load
// would miss an existing key and a new one would be made.
TEST(PairingKey, TheApplicationIdentifierNamesTheItem)
{
    EXPECT_EQ(PairingKey::query(),
        (KeyQuery { .service = "com.quenmoor.vellisto.mac-transfer", .account = "vellisto-folder-transfer-v1" }));
    EXPECT_EQ(PairingKey::query("org.example.Sender").service, "org.example.Sender");

    MemoryStore store;
    const auto standard = PairingKey::loadOrCreate(store);
    const auto other = PairingKey::loadOrCreate(store, "org.example.Sender");
    EXPECT_NE(standard, other);
    EXPECT_EQ(*store.stored("org.example.Sender"), other);
    EXPECT_EQ(PairingKey::loadOrCreate(store, ""), standard);
}

// Undoes PairingKey::code without using it: maps the URL letters back, restores the padding and
// decodes. Text that OpenSSL rejects gives no bytes.
Bytes decodeCode(std::string code)
{
    for (auto& c : code)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    // 43 characters leave 3 over a multiple of 4, so one '=' is added. The outer remainder turns 4
    // into 0 when the length already fits.
    const std::size_t padding = (4 - code.size() % 4) % 4;
    code.append(padding, '=');
    Bytes bytes(code.size() / 4 * 3);
    const int length = EVP_DecodeBlock(
        bytes.data(), reinterpret_cast<const unsigned char*>(code.data()), static_cast<int>(code.size()));
    if (length < 0)
        return {};
    // EVP_DecodeBlock counts padding as decoded bytes: 44 characters give 33, and taking off the
    // one '=' leaves the 32 of the key.
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

TEST(PairingCode, IsUnpaddedBase64UrlOfTheKey)
{
    EXPECT_EQ(PairingKey::code(Bytes(32, 0)), std::string(43, 'A'));
    // FB FF BF is "+/+/" in standard base64.
    Bytes plusAndSlash;
    // Eleven groups make 33 bytes, cut to 32 below. Ten whole groups give the 40 characters
    // compared; the last two bytes, FB FF, encode as "-_8" and are covered by the round trip.
    for (int i = 0; i < 11; ++i)
        plusAndSlash.insert(plusAndSlash.end(), { 0xFB, 0xFF, 0xBF });
    plusAndSlash.resize(32);
    const auto mapped = PairingKey::code(plusAndSlash);
    EXPECT_EQ(mapped.substr(0, 40), "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_");
    EXPECT_EQ(decodeCode(mapped), plusAndSlash);

    for (int i = 0; i < 200; ++i) {
        // A new store each time, since a kept one would return the same key 200 times.
        MemoryStore store;
        const auto key = PairingKey::loadOrCreate(store);
        const auto code = PairingKey::code(key);
        ASSERT_EQ(code.size(), PairingKey::codeLength);
        ASSERT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
            << code;
        ASSERT_EQ(decodeCode(code), key);
    }
}

TEST(PairingCode, LinkIsThePrefixAndTheCode)
{
    const auto code = PairingKey::code(pattern(32, 5));
    const auto link = PairingKey::link(code);
    EXPECT_EQ(link, "vellisto-transfer://pair/" + code);
    // 25 characters of prefix and 43 of code.
    EXPECT_EQ(link.size(), 68u);
}

} // namespace
