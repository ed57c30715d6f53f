#pragma once

#include "history/TransferRecord.h"

#include <string>

namespace vellisto {

// A past transfer as every front end shows it: what went where and how it ended, in one line
// ("“Books” to “iPad”: Added: 3 · Already in library: 40 · Skipped: 0"), in the user's language.
std::string transferLine(const TransferRecord& record);

// When it ended, in this computer's time zone: "2024-05-01 11:30".
std::string transferTime(const TransferRecord& record);

} // namespace vellisto
