// Runs against a real Secret Service (gnome-keyring in a private session bus, started by
// keyring.sh). The same program also serves as the other processes the tests need: with
// "child" as its first argument it loads or creates one key and prints its pairing code.

#include "pairing/KeyringError.h"
#include "pairing/PairingKey.h"
#include "pairing/QrCode.h"
#include "pairing/SecretServiceStore.h"
#include "platform/FileDescriptor.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libsecret/secret.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace vellisto;

namespace {

using Bytes = SecretBytes;

// Set by main before the tests run; start() puts it into its shell command to launch the child
// processes.
std::string selfPath;

// Stops after its first lookup until `count` processes have made theirs, so that every one of
// them goes on to add: the window that two instances starting together may hit, made certain.
class RacingStore final : public KeyStore {
public:
    RacingStore(std::filesystem::path folder, int count) : folder_(std::move(folder)), count_(count) { }

    // The real lookup comes first and its answer is kept across the wait, so a process still
    // returns "not found" when another has stored a key in the meantime. The file named after the
    // process id says that the lookup is done. With a count of 6, a process leaves the loop once
    // six such files exist, its own included, or after 30 seconds. Later lookups skip the wait and
    // report the keyring as it then is.
    Lookup load(const KeyQuery& query) override
    {
        auto result = real_.load(query);
        if (!waited_) {
            waited_ = true;
            std::ofstream(folder_ / std::to_string(::getpid()));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::distance(std::filesystem::directory_iterator(folder_), {}) < count_
                && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return result;
    }
    Status add(const KeyQuery& query, std::span<const std::uint8_t> value) override { return real_.add(query, value); }

private:
    SecretServiceStore real_;
    std::filesystem::path folder_;
    int count_;
    bool waited_ = false;
};

// The exit status tells finish() what happened: 0 with the pairing code on standard output, 1 with
// the text of a KeyringError, 2 for arguments it doesn't know. argc counts the program and "child"
// too, so "load-or-create NAME" makes 4 and "race FOLDER COUNT NAME" makes 6.
int child(int argc, char** argv)
{
    try {
        Bytes key;
        if (argc == 4 && std::strcmp(argv[2], "load-or-create") == 0) {
            key = PairingKey::loadOrCreate(argv[3]);
        } else if (argc == 6 && std::strcmp(argv[2], "race") == 0) {
            RacingStore store(argv[3], std::atoi(argv[4]));
            key = PairingKey::loadOrCreate(store, argv[5]);
        } else {
            return 2;
        }
        std::printf("%s\n", PairingKey::code(key).c_str());
        return 0;
    } catch (const KeyringError& error) {
        std::fprintf(stderr, "%s\n", error.errorDescription().c_str());
        return 1;
    }
}

struct Run {
    int status = -1;
    std::string output; // standard output and error
};

// Returns while the child is still running, which lets several run side by side until finish()
// collects them. The environment text goes to env as it is, so it may hold assignments as well as
// options: "-u DISPLAY" takes a variable away. The shell splits the arguments, so a path among
// them needs its own quotes.
std::unique_ptr<FILE, int (*)(FILE*)> start(const std::string& environment, const std::string& arguments)
{
    const std::string command = "env " + environment + " '" + selfPath + "' child " + arguments + " 2>&1";
    return { ::popen(command.c_str(), "r"), ::pclose };
}

Run finish(std::unique_ptr<FILE, int (*)(FILE*)> pipe)
{
    Run run;
    std::array<char, 512> buffer {};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr)
        run.output += buffer.data();
    // All output has been read by now, so the child can't be stuck on a full pipe while pclose
    // waits for it. release() keeps the deleter from closing the stream a second time.
    const int status = ::pclose(pipe.release());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // One newline goes, so that "CODE\n" compares equal to PairingKey::code(); any before it stay.
    if (!run.output.empty() && run.output.back() == '\n')
        run.output.pop_back();
    return run;
}

// The attributes that pick out one pairing item, in the form libsecret takes. The table was made
// without copy or free functions and borrows its strings, so the object must stay in place, with
// service unchanged, for as long as the table is used.
struct Attributes {
    std::unique_ptr<GHashTable, void (*)(GHashTable*)> table { g_hash_table_new(g_str_hash, g_str_equal),
        g_hash_table_unref };
    std::string service;
    explicit Attributes(std::string s) : service(std::move(s))
    {
        g_hash_table_insert(table.get(), const_cast<char*>("service"), service.data());
        g_hash_table_insert(
            table.get(), const_cast<char*>("account"), const_cast<char*>("vellisto-folder-transfer-v1"));
    }
};

SecretService* service()
{
    // Opened on first use and kept for the life of the process; callers must not unref it.
    static SecretService* shared = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    return shared;
}

// Every stored value for the service's pairing item, read past the product's code.
std::vector<Bytes> itemsOf(const std::string& name)
{
    Attributes attributes(name);
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL the search would stop at one match, and a second item under the
    // same attributes would go unseen.
    GList* items = secret_service_search_sync(service(), nullptr, attributes.table.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    EXPECT_EQ(error, nullptr) << error->message;
    std::vector<Bytes> values;
    for (GList* item = items; item != nullptr; item = item->next) {
        SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(item->data));
        gsize length = 0;
        // An item without a secret becomes an empty entry instead of being dropped, so the number
        // of values stays the number of items.
        const auto* bytes = value ? reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length)) : nullptr;
        values.emplace_back(bytes, bytes + length);
        if (value)
            secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return values;
}

// Plants a value of any length under the attributes of a pairing item, without going through
// PairingKey.
void storeDirectly(const std::string& name, const Bytes& bytes)
{
    Attributes attributes(name);
    SecretValue* value = secret_value_new(
        reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    secret_service_store_sync(
        service(), nullptr, attributes.table.get(), SECRET_COLLECTION_DEFAULT, "fixture", value, nullptr, &error);
    // Released ahead of the assertion, which returns from the function when it fails.
    secret_value_unref(value);
    ASSERT_EQ(error, nullptr) << error->message;
}

// The same suffix gives the same identifier here and in a child, which is how both reach one item.
// The tests share a keyring, so each needs suffixes of its own.
std::string uniqueService(const char* name)
{
    return std::string("org.example.keyring-test.") + name;
}

const char* const unavailableText = "The keyring isn’t available for connecting to Tarnquill.";

// The first lookup needs a keyring without a "round-trip" item. The second add() offers different
// bytes, so the final check can tell a refused add from one that replaced the value.
TEST(SecretServiceStore, AddsOnceAndReadsTheBytesBack)
{
    SecretServiceStore store;
    const KeyQuery query = PairingKey::query(uniqueService("round-trip"));
    EXPECT_EQ(store.load(query).status, KeyStore::Status::notFound);

    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 37); // holds 0x00 and bytes that are not UTF-8
    ASSERT_EQ(store.add(query, key), KeyStore::Status::success);
    auto found = store.load(query);
    ASSERT_EQ(found.status, KeyStore::Status::success);
    EXPECT_EQ(found.bytes, key);

    EXPECT_EQ(store.add(query, Bytes(32, 1)), KeyStore::Status::duplicate);
    EXPECT_EQ(itemsOf(query.service), std::vector<Bytes> { key });
}

TEST(SecretServiceStore, LoadOrCreateKeepsOneItemPerIdentifier)
{
    const auto first = PairingKey::loadOrCreate(uniqueService("keep"));
    EXPECT_EQ(PairingKey::loadOrCreate(uniqueService("keep")), first);
    EXPECT_EQ(itemsOf(uniqueService("keep")), std::vector<Bytes> { first });

    const auto other = PairingKey::loadOrCreate(uniqueService("keep-other"));
    EXPECT_NE(other, first);
    EXPECT_EQ(itemsOf(uniqueService("keep")), std::vector<Bytes> { first });
}

TEST(SecretServiceStore, AnItemOfAnotherLengthIsUnavailableAndUntouched)
{
    const auto name = uniqueService("short");
    const Bytes shortValue(16, 0x5A);
    storeDirectly(name, shortValue);
    // Two attempts, because a first failure that removed or replaced the 16-byte item would let
    // the second one succeed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            PairingKey::loadOrCreate(name);
            ADD_FAILURE() << "a 16-byte item was accepted";
        } catch (const KeyringError& error) {
            EXPECT_EQ(error.kind, KeyringError::Kind::unavailable);
            EXPECT_EQ(error.errorDescription(), unavailableText);
        }
    }
    EXPECT_EQ(itemsOf(name), std::vector<Bytes> { shortValue });
}

TEST(SecretServiceStore, ProcessesRacingOnAnEmptyKeyringEndWithOneKey)
{
    constexpr int count = 6;
    const auto name = uniqueService("race");
    const auto folder = std::filesystem::temp_directory_path() / ("keyring-race-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::vector<std::unique_ptr<FILE, int (*)(FILE*)>> children;
    // All six start before the first is waited for. Finishing one inside this loop would leave it
    // waiting for files that the others haven't made yet.
    for (int i = 0; i < count; ++i)
        children.push_back(start("", "race '" + folder.string() + "' " + std::to_string(count) + " " + name));
    std::vector<std::string> codes;
    for (auto& child : children) {
        auto run = finish(std::move(child));
        EXPECT_EQ(run.status, 0) << run.output;
        codes.push_back(run.output);
    }
    std::filesystem::remove_all(folder);

    const auto items = itemsOf(name);
    ASSERT_EQ(items.size(), 1u);
    for (const auto& code : codes)
        EXPECT_EQ(code, PairingKey::code(items.front()));
}

TEST(SecretServiceStore, AddingWaitsForTheInstanceThatIsAddingAndAdoptsItsKey)
{
    // This process plays the instance that got to the keyring first and holds the lock while it
    // stores its key; the child has already found nothing and comes to add.
    const auto name = uniqueService("held");
    const auto folder = std::filesystem::temp_directory_path() / ("keyring-held-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    FileDescriptor lock(::open(SecretServiceStore::defaultLockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

    // The count of 2 stands for the child and this process. The child's own file makes one, and it
    // stays in load() until "winner" makes two; by then it holds its "not found" and goes on to
    // add.
    auto child = start("", "race '" + folder.string() + "' 2 " + name);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::is_empty(folder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ofstream(folder / "winner");

    pollfd output { .fd = ::fileno(child.get()), .events = POLLIN, .revents = 0 };
    // Zero from poll means that for 300 ms the child neither wrote anything nor closed the pipe.
    EXPECT_EQ(::poll(&output, 1, 300), 0) << "the child added without waiting for the lock";
    const Bytes winner(32, 0xA5);
    storeDirectly(name, winner);
    // Released after the key is stored; the other way round, the child could add its own key
    // first.
    lock.reset();

    auto run = finish(std::move(child));
    std::filesystem::remove_all(folder);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, PairingKey::code(winner));
    EXPECT_EQ(itemsOf(name), std::vector<Bytes> { winner });
}

TEST(SecretServiceStore, NoSecretServiceIsUnavailable)
{
    const char* const environments[] = {
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
        "-u DBUS_SESSION_BUS_ADDRESS -u DISPLAY",
    };
    for (const char* environment : environments) {
        SCOPED_TRACE(environment);
        auto run = finish(start(environment, "load-or-create " + uniqueService("no-bus")));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, unavailableText);
    }
    // Asked over this process's own working connection: the failed children must not have left an
    // item.
    EXPECT_TRUE(itemsOf(uniqueService("no-bus")).empty());
}

TEST(PairCommand, ShowsTheQrCodeOfTheLinkAndTheCodeOnlyWhenAsked)
{
    const char* program = std::getenv("TARNQUILL_SEND");
    if (program == nullptr)
        GTEST_SKIP() << "TARNQUILL_SEND names no program";
    auto pair = [&](const char* arguments) {
        const std::string command = std::string("'") + program + "' pair " + arguments + " 2>&1";
        return finish({ ::popen(command.c_str(), "r"), ::pclose });
    };
    const auto withCode = pair("--show-code");
    ASSERT_EQ(withCode.status, 0) << withCode.output;
    const auto stored = itemsOf(std::string(PairingKey::defaultService));
    ASSERT_EQ(stored.size(), 1u);
    const auto code = PairingKey::code(stored.front());
    // Not a terminal: the plain drawing, which the QR tests decode.
    const auto drawing = terminalText(QrCode(PairingKey::link(code)), false);
    // finish() has cut the newline after the code. In the run without a code, the newline it cuts
    // is the drawing's own, so it is put back before comparing.
    EXPECT_EQ(withCode.output, drawing + code);

    const auto without = pair("");
    EXPECT_EQ(without.status, 0);
    EXPECT_EQ(without.output + "\n", drawing);
    EXPECT_EQ(pair("--code").status, 2);
    // Still one item after three runs: the command uses the stored key again instead of adding
    // another.
    EXPECT_EQ(itemsOf(std::string(PairingKey::defaultService)).size(), 1u);
}

// Last: it leaves the keyring locked. Unlocking needs the user, and nobody is there to answer,
// which reads like a user who refuses.
TEST(LockedKeyring, ThatStaysLockedIsUnavailable)
{
    // Stores a key before the keyring is locked, so the loop covers both an item that can't be
    // read and an identifier that has none. In the second case too the program must report the
    // failure, not create a key.
    PairingKey::loadOrCreate(uniqueService("locked"));
    ASSERT_EQ(std::system("dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
        0);
    for (const char* name : { "locked", "locked-empty" }) {
        SCOPED_TRACE(name);
        auto run = finish(start("-u DISPLAY", "load-or-create " + uniqueService(name)));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, unavailableText);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Checked ahead of InitGoogleTest, so that a child does its one task and runs no tests.
    if (argc >= 2 && std::strcmp(argv[1], "child") == 0)
        return child(argc, argv);
    // The link gives the program's full path, whatever argv[0] held.
    selfPath = std::filesystem::read_symlink("/proc/self/exe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
