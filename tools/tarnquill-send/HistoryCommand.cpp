/*
 * Prints the stored transfer records to standard output, one line each, as JSON or as a time and a
 * text. The records are read in full before the first is printed, so a failed read prints none of
 * them.
 */
#include "tarnquill-send/Commands.h"
#include "tarnquill-send/Options.h"

#include "CommandLine.h"

#include "controller/FailureMessage.h"
#include "controller/TransferLine.h"
#include "history/TransferHistory.h"

#include <iostream>

namespace tarnquill::send {

int history(const Arguments& arguments)
{
    HistoryOptions options;
    if (auto status = read(arguments, options))
        return *status;
    std::vector<vellisto::TransferRecord> records;
    try {
        records = vellisto::TransferHistory(vellisto::TransferHistory::defaultFile()).read();
    } catch (...) {
        std::cerr << "tarnquill-send: " << vellisto::failureMessage(std::current_exception()) << '\n';
        return ExitStatus::failed;
    }
    for (const auto& record : records) {
        if (options.json)
            std::cout << vellisto::encodeTransferRecord(record) << '\n';
        else
            std::cout << vellisto::transferTime(record) << "  " << vellisto::transferLine(record) << '\n';
    }
    // Flushing first makes a late write error, such as a full disk, show in the stream's state,
    // which decides the exit status.
    std::cout.flush();
    return std::cout ? ExitStatus::done : ExitStatus::failed;
}

} // namespace tarnquill::send
