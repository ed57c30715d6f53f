#pragma once

#include "history/TransferRecord.h"

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vellisto {

// The history of transfers: a file of JSON lines, one record each, oldest first, holding the last
// `maximum` records. Several programs may append at once: each append holds an exclusive lock on
// a lock file beside the history ("history.jsonl.lock", never renamed), writes its line with one
// O_APPEND write, and, once the file holds more than `maximum` lines, writes the last `maximum`
// into a new file that replaces the old one by rename. Readers take no lock: they see the file
// before or after a trim, and ignore a last line not yet ended and lines they cannot read.
class TransferHistory {
public:
    static constexpr std::size_t maximumRecords = 1000;

    explicit TransferHistory(std::filesystem::path file, std::size_t maximum = maximumRecords);

    // $XDG_STATE_HOME/tarnquill-sender/history.jsonl (user_folders::stateHome()).
    static std::filesystem::path defaultFile();

    const std::filesystem::path& file() const noexcept { return file_; }

    // Appends one record, creating the folder (0700) and the file (0600) when missing. Throws
    // std::system_error named after the file.
    void append(const TransferRecord& record) const;

    // The last `count` records, oldest first; none when there is no history yet. Throws
    // std::system_error when the file is there but cannot be read.
    std::vector<TransferRecord> read(std::size_t count = std::numeric_limits<std::size_t>::max()) const;

private:
    std::filesystem::path file_;
    std::size_t maximum_;
};

// A record as one line of JSON (no newline), as the history stores it, and back. `decode`
// throws on anything that is not such a record.
std::string encodeTransferRecord(const TransferRecord& record);
TransferRecord decodeTransferRecord(std::string_view line);

} // namespace vellisto
