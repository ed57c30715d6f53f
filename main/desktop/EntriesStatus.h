#pragma once

#include "platform/EnumeratorList.h"

namespace vellisto {

// What the file managers' "Send to Tarnquill" entries of this user look like at the last look:
// `notInstalled`, none of ours; `needsUpdate`, ours, but not what installing would write now;
// `current`, exactly what installing would write now.
#define VELLISTO_ENTRIES_STATUSES(entry)                                                                               \
    entry(notInstalled, NotInstalled) entry(needsUpdate, NeedsUpdate) entry(current, Current)
enum class EntriesStatus { VELLISTO_ENTRIES_STATUSES(VELLISTO_ENUMERATOR) };

} // namespace vellisto
