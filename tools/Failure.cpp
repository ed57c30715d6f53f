/*
 * Turns a caught exception into its message and optional subject, then prints both through
 * `failure`.
 */
#include "Failure.h"

#include "Usage.h"

#include "controller/FailureMessage.h"

namespace tarnquill {

int reportFailure(std::string_view program, std::exception_ptr error)
{
    return failure(program, vellisto::failureMessage(error), vellisto::failureSubject(error));
}

} // namespace tarnquill
