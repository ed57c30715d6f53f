#pragma once

#include <string>
#include <vector>

// One function per subcommand; each takes the arguments after the subcommand's name and
// returns the process's exit status.
namespace tarnquill::send {

using Arguments = std::vector<std::string>;

int scan(const Arguments& arguments);
int offer(const Arguments& arguments);
int package(const Arguments& arguments);
int pair(const Arguments& arguments);
int send(const Arguments& arguments);
int devices(const Arguments& arguments);
int watch(const Arguments& arguments);
int history(const Arguments& arguments);

} // namespace tarnquill::send
