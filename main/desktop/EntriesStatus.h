#pragma once

namespace vellisto {

// What the file managers' "Send to Tarnquill" entries of this user look like at the last look.
enum class EntriesStatus {
    notInstalled, // none of ours
    needsUpdate, // ours, but not what installing would write now
    current, // exactly what installing would write now
};

} // namespace vellisto
