#pragma once

// A command's failure on standard error, in the form every tool uses: "PROGRAM: TEXT", and the
// line about what it concerns beneath where the error names one ("Item: /path").
#include <exception>
#include <string_view>

namespace tarnquill {

// Reports `error` with the product's text for it; returns the failed status.
int reportFailure(std::string_view program, std::exception_ptr error);

} // namespace tarnquill
