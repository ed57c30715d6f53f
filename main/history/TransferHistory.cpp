/*
 * Keeps transfer records as lines of JSON text: it encodes and appends them, trims the oldest, and
 * decodes them again. An append runs entirely under the lock on a separate file: it opens the
 * history, writes the line, then reads the whole file back to see whether it has outgrown its
 * bound. Reading takes the same text through the same line splitter, but decodes line by line and
 * drops what fails. The decoding helpers therefore report bad input by throwing, and the reader
 * turns each throw into a skipped line.
 */
#include "history/TransferHistory.h"

#include "platform/Publish.h"
#include "platform/System.h"
#include "platform/UserFolders.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace vellisto {

namespace {

    using json = nlohmann::json;

    // Indexed by the enum's numeric value when encoding and searched for that index when decoding,
    // so both arrays must keep the order of their enums: Route::localNetwork is 1 and is written
    // as "localNetwork". Renaming an entry makes lines already stored under the old name
    // unreadable.
    constexpr std::array<std::string_view, 2> routeNames { "packageFile", "localNetwork" };
    constexpr std::array<std::string_view, 6> outcomeNames { "sent", "declined", "saved", "cancelled", "stopped",
        "failed" };

    // A value that is not a string throws from get_ref; a string that matches no name throws
    // below.
    template<class Enum, std::size_t N> Enum enumNamed(const std::array<std::string_view, N>& names, const json& value)
    {
        const auto& text = value.get_ref<const std::string&>();
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == text)
                return static_cast<Enum>(i);
        }
        throw std::invalid_argument("unknown value \"" + text + "\"");
    }

    // "2024-05-01T09:30:00Z": UTC, to the second.
    std::string utcText(std::chrono::system_clock::time_point when)
    {
        std::time_t seconds = std::chrono::system_clock::to_time_t(when);
        std::tm parts {};
        ::gmtime_r(&seconds, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return text;
    }

    // Seven conversions are required, the last being the zone letter; %n is not counted among
    // them. For "2024-05-01T09:30:00Z" `used` becomes 20, the full length, so any trailing text is
    // refused.
    std::chrono::system_clock::time_point fromUTCText(const std::string& text)
    {
        std::tm parts {};
        char zone = 0;
        int used = 0;
        if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone, &used)
                != 7
            || zone != 'Z' || static_cast<std::size_t>(used) != text.size())
            throw std::invalid_argument("not a UTC time: " + text);
        // tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4. timegm reads
        // the fields as UTC, where mktime would apply the local time zone.
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        return std::chrono::system_clock::from_time_t(::timegm(&parts));
    }

    const json& member(const json& object, const char* name)
    {
        return object.at(name);
    }

    // Null means no value, but a missing key throws from at(), which is why the encoder writes an
    // explicit null.
    std::optional<std::string> optionalText(const json& object, const char* name)
    {
        const json& value = member(object, name);
        if (value.is_null())
            return std::nullopt;
        return value.get_ref<const std::string&>();
    }

    // The type is checked first because get would silently convert a fraction, turning 2.5 into 2.
    std::int64_t count(const json& totals, const char* name)
    {
        const json& value = totals.at(name);
        if (!value.is_number_integer())
            throw std::invalid_argument(std::string(name) + " is not an integer");
        return value.get<std::int64_t>();
    }

    // Reads from the descriptor's current offset, so the caller must be at the start to get the
    // whole file. The size is taken once, and the final resize drops the unused tail if fewer
    // bytes arrive.
    std::string readAll(int fd)
    {
        std::string text(static_cast<std::size_t>(sys::fstat(fd).st_size), '\0');
        std::size_t read = sys::readFully(fd, std::as_writable_bytes(std::span(text.data(), text.size())));
        text.resize(read);
        return text;
    }

    // The lines of `text` that end with a newline, the last `count` of them.
    std::vector<std::string_view> lastLines(std::string_view text, std::size_t count)
    {
        // The views point into `text`, which must outlive them. With "a\nb\nc" and a count of 1,
        // "a" and "b" are found, the unended "c" is ignored, and "b" is returned.
        std::vector<std::string_view> lines;
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        if (lines.size() > count)
            lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
        return lines;
    }

} // namespace

std::string encodeTransferRecord(const TransferRecord& record)
{
    // In the order a reader looks for them.
    nlohmann::ordered_json object = {
        { "when", utcText(record.when) },
        { "route", routeNames[static_cast<std::size_t>(record.route)] },
        { "device", record.device ? nlohmann::ordered_json(*record.device) : nlohmann::ordered_json(nullptr) },
        { "root", record.root },
        { "outcome", outcomeNames[static_cast<std::size_t>(record.outcome)] },
        { "totals", nullptr },
        { "failure", record.failure ? nlohmann::ordered_json(*record.failure) : nlohmann::ordered_json(nullptr) },
    };
    // The null placed above holds the key's position, so assigning here keeps totals between
    // outcome and failure.
    if (record.totals) {
        const auto& t = *record.totals;
        object["totals"] = { { "added", t.added }, { "restored", t.restored }, { "existing", t.existing },
            { "failed", t.failed }, { "skipped", t.skipped }, { "stopped", t.stopped } };
    }
    // Names of books and devices are kept as they are; invalid UTF-8 is replaced rather than lost.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Extra keys are ignored, but each of the seven known ones must be present, even when null.
TransferRecord decodeTransferRecord(std::string_view line)
{
    const json object = json::parse(line);
    if (!object.is_object())
        throw std::invalid_argument("a record is an object");
    TransferRecord record;
    record.when = fromUTCText(member(object, "when").get_ref<const std::string&>());
    record.route = enumNamed<TransferRecord::Route>(routeNames, member(object, "route"));
    record.device = optionalText(object, "device");
    record.root = member(object, "root").get_ref<const std::string&>();
    record.outcome = enumNamed<TransferRecord::Outcome>(outcomeNames, member(object, "outcome"));
    const json& totals = member(object, "totals");
    if (!totals.is_null()) {
        if (!totals.is_object())
            throw std::invalid_argument("totals is an object");
        record.totals = TransferRecord::Totals { count(totals, "added"), count(totals, "restored"),
            count(totals, "existing"), count(totals, "failed"), count(totals, "skipped"), count(totals, "stopped") };
    }
    record.failure = optionalText(object, "failure");
    return record;
}

TransferHistory::TransferHistory(std::filesystem::path file, std::size_t maximum)
    : file_(std::move(file))
    , maximum_(maximum)
{
}

std::filesystem::path TransferHistory::defaultFile()
{
    return user_folders::stateHome() / "tarnquill-sender" / "history.jsonl";
}

void TransferHistory::append(const TransferRecord& record) const
{
    const std::string path = file_.string();
    sys::labelled(path, [&] {
        if (file_.has_parent_path())
            user_folders::createDirectories(file_.parent_path(), 0700);
        // Taken before the history is opened: a descriptor opened earlier could still refer to a
        // file that another program's trim has just replaced, and the new line would vanish with
        // it. Being declared first, it is also destroyed last.
        FileDescriptor lock = sys::open(path + ".lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        sys::flock(lock.get(), LOCK_EX);

        FileDescriptor history = sys::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        std::string line = encodeTransferRecord(record) + '\n';
        // A line cut short by a program that died while writing stays on its own line.
        const auto size = static_cast<std::int64_t>(sys::fstat(history.get()).st_size);
        // An empty file has no last byte to inspect. After a fragment such as {"wh the new record
        // is written with a leading newline, so only the fragment fails to decode.
        if (size > 0) {
            std::byte last {};
            if (sys::preadFully(history.get(), std::span(&last, 1), size - 1) == 1 && last != std::byte { '\n' })
                line.insert(line.begin(), '\n');
        }
        sys::writeAll(history.get(), line);

        // The append left the offset at the end, where readAll would find nothing.
        sys::seekTo(history.get(), 0);
        const std::string text = readAll(history.get());
        // Unreadable lines count towards the bound too. With a maximum of 1000, the 1001st line
        // causes a trim that drops the first.
        const auto lines = lastLines(text, std::numeric_limits<std::size_t>::max());
        if (lines.size() <= maximum_)
            return;
        // Past the bound: the last records go into a new file that takes the history's name.
        std::string kept;
        for (auto keptLine : lastLines(text, maximum_))
            kept.append(keptLine).push_back('\n');
        publish::TemporaryFile trimmed(
            file_,
            [leaf = file_.filename().string()](int attempt) {
                // Process 4242 on attempt 1 gets ".history.jsonl.trim-4242-1".
                return "." + leaf + ".trim-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
            },
            0600, 8);
        sys::writeAll(trimmed.fd(), kept);
        // The contents are synced before the file takes the history's name, so a crash should not
        // leave that name on incomplete data. The folder is synced last because the rename changes
        // the folder.
        trimmed.sync();
        trimmed.close();
        trimmed.place(file_.filename().string(), publish::Placement::replacing);
        trimmed.syncFolder();
    });
}

std::vector<TransferRecord> TransferHistory::read(std::size_t count) const
{
    std::error_code error;
    FileDescriptor history = sys::open(file_.string(), O_RDONLY | O_CLOEXEC, 0, error);
    if (error == std::errc::no_such_file_or_directory)
        return {};
    if (error)
        throw std::system_error(error, file_.string());
    const std::string text = sys::labelled(file_.string(), [&] { return readAll(history.get()); });
    std::vector<TransferRecord> records;
    for (auto line : lastLines(text, std::numeric_limits<std::size_t>::max())) {
        try {
            records.push_back(decodeTransferRecord(line));
        } catch (const std::exception&) {
            // A line of a newer version, or damaged: the others still count.
        }
    }
    // Cut after decoding, so damaged lines don't use up the count: for good, damaged, good and a
    // count of 2, both good records are returned.
    if (records.size() > count)
        records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(count));
    return records;
}

} // namespace vellisto
