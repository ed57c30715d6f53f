/*
 * Declares two commands that take their arguments as strings and return an int.
 */
#pragma once

#include <string>
#include <vector>

namespace tarnquill::receive {

using Arguments = std::vector<std::string>;

int unpack(const Arguments& arguments);
int serve(const Arguments& arguments);

} // namespace tarnquill::receive
