/*
 * Turns a history record into display text: a localized line that puts the selection and device
 * first and the outcome after it, and a local time to the minute.
 */
#include "controller/TransferLine.h"

#include "controller/SenderText.h"
#include "messages/FolderTransferTotals.h"

#include <ctime>

namespace vellisto {

std::string transferLine(const TransferRecord& record)
{
    using Outcome = TransferRecord::Outcome;
    // What went where: a device only when one was reached.
    std::string what = record.device ? senderText("“%1$@” to “%2$@”", { record.root, *record.device })
                                     : senderText("“%@”", { record.root });
    switch (record.outcome) {
    case Outcome::sent: {
        // A record without totals is summed up as all zeros.
        const auto t = record.totals.value_or(TransferRecord::Totals {});
        const FolderTransferTotals totals { t.added, t.restored, t.existing, t.failed, t.skipped, t.stopped };
        return senderText("%1$@: %2$@", { what, totals.summary() });
    }
    case Outcome::declined:
        return senderText("%@: declined by the device", { what });
    case Outcome::saved:
        return senderText("%@: saved as a package file", { what });
    case Outcome::cancelled:
        return senderText("%@: saving the package file canceled", { what });
    case Outcome::stopped:
        return senderText("%@: stopped", { what });
    // Leaves the switch for the return below, where a missing failure text becomes an empty
    // string.
    case Outcome::failed:
        break;
    }
    return senderText("%1$@: failed. %2$@", { what, record.failure.value_or(std::string()) });
}

std::string transferTime(const TransferRecord& record)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(record.when);
    // localtime_r fills this local struct rather than a static one shared between threads.
    std::tm parts {};
    ::localtime_r(&seconds, &parts);
    // The format yields 16 characters for a four-digit year, plus the terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

} // namespace vellisto
