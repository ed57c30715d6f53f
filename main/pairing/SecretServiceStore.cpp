#include "pairing/SecretServiceStore.h"

#include "platform/FileDescriptor.h"
#include "platform/System.h"
#include "platform/UserFolders.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>

namespace vellisto {

namespace {

    struct GObjectUnref {
        void operator()(gpointer object) const noexcept { g_object_unref(object); }
    };
    struct HashTableUnref {
        void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
    };
    struct SecretValueUnref {
        void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
    };
    struct ItemListFree {
        void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
    };

    using Service = std::unique_ptr<SecretService, GObjectUnref>;
    using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
    using Value = std::unique_ptr<SecretValue, SecretValueUnref>;
    using Items = std::unique_ptr<GList, ItemListFree>;

    // A libsecret call either succeeds or leaves an error that only says "unavailable" to us.
    class Error {
    public:
        Error() = default;
        Error(const Error&) = delete;
        Error& operator=(const Error&) = delete;
        ~Error()
        {
            if (error_ != nullptr)
                g_error_free(error_);
        }
        GError** out() noexcept { return &error_; }
        explicit operator bool() const noexcept { return error_ != nullptr; }

    private:
        GError* error_ = nullptr;
    };

    Service connect()
    {
        Error error;
        Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
        if (error)
            return nullptr;
        return service;
    }

    // The item's attributes, and nothing else: no schema name is added, so the item is found by
    // service and account alone.
    Attributes attributesFor(const KeyQuery& query)
    {
        Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
        g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(query.account.c_str()));
        return attributes;
    }

    struct Search {
        bool failed = true;
        Items items;
    };

    Search search(SecretService* service, const KeyQuery& query, SecretSearchFlags flags)
    {
        Error error;
        auto attributes = attributesFor(query);
        Items items(secret_service_search_sync(service, nullptr, attributes.get(), flags, nullptr, error.out()));
        if (error)
            return {};
        return { .failed = false, .items = std::move(items) };
    }

    // Held for the check that nothing is stored yet and the store that follows. The Secret Service
    // has no add-if-absent, and storing over an existing item would replace another instance's key
    // after that instance has begun to use it; so adding is serialised between this user's
    // processes by an advisory lock on a file of their own. The kernel drops the lock with the
    // descriptor, also when a process dies holding it. The file itself stays: removing it would let
    // a late comer lock a new file while another still holds the old one.
    class AddLock {
    public:
        explicit AddLock(const std::filesystem::path& path)
        {
            if (path.empty())
                return;
            FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!fd)
                return;
            try {
                sys::flock(fd.get(), LOCK_EX);
                fd_ = std::move(fd);
            } catch (const std::system_error&) {
                // No lock: adding is unavailable.
            }
        }

        explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

    private:
        FileDescriptor fd_;
    };

} // namespace

SecretServiceStore::SecretServiceStore(std::filesystem::path lockFile) : lockFile_(std::move(lockFile)) { }

std::filesystem::path SecretServiceStore::defaultLockFile()
{
    constexpr const char* name = "vellisto-pairing-key.lock";
    std::error_code ignored;
    if (auto runtime = user_folders::runtimeFolder();
        !runtime.empty() && std::filesystem::is_directory(runtime, ignored))
        return runtime / name;
    std::filesystem::path cache;
    try {
        cache = user_folders::cacheHome();
    } catch (const std::system_error&) {
        return {};
    }
    std::filesystem::create_directories(cache, ignored);
    return cache / name;
}

KeyStore::Lookup SecretServiceStore::load(const KeyQuery& query)
{
    auto service = connect();
    if (!service)
        return {};
    // Unlocking may ask the user; an item that stays locked cannot be read.
    auto found = search(
        service.get(), query, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    if (found.failed)
        return {};
    if (found.items == nullptr)
        return { .status = Status::notFound, .bytes = {} };
    auto* item = static_cast<SecretItem*>(found.items->data);
    if (secret_item_get_locked(item))
        return {};
    Value value(secret_item_get_secret(item));
    if (!value)
        return {};
    gsize length = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    if (bytes == nullptr)
        return {};
    // libsecret keeps the value in locked memory that it wipes on release; this copy wipes itself.
    return { .status = Status::success, .bytes = SecretBytes(bytes, bytes + length) };
}

KeyStore::Status SecretServiceStore::add(const KeyQuery& query, std::span<const std::uint8_t> value)
{
    AddLock lock(lockFile_);
    if (!lock)
        return Status::unavailable;
    auto service = connect();
    if (!service)
        return Status::unavailable;
    // Locked items count: whatever is stored, in any state, is never replaced.
    auto existing = search(service.get(), query, SECRET_SEARCH_NONE);
    if (existing.failed)
        return Status::unavailable;
    if (existing.items != nullptr)
        return Status::duplicate;

    Value secret(secret_value_new(
        reinterpret_cast<const gchar*>(value.data()), static_cast<gssize>(value.size()), "application/octet-stream"));
    auto attributes = attributesFor(query);
    Error error;
    // The label is what keyring managers show; the service names the item as well as anything.
    const gboolean stored = secret_service_store_sync(service.get(), nullptr, attributes.get(),
        SECRET_COLLECTION_DEFAULT, query.service.c_str(), secret.get(), nullptr, error.out());
    if (!stored || error)
        return Status::unavailable;
    return Status::success;
}

} // namespace vellisto
