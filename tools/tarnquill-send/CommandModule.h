#pragma once

// What the commands module exports to the program: one C entry point, looked up by name.
extern "C" {

// Runs the subcommand named argv[0] with the arguments after it and stores its exit status;
// false, with nothing run, when no subcommand has that name.
bool tarnquill_send_run(int argc, char** argv, int* status);
using TarnquillSendRun = bool (*)(int argc, char** argv, int* status);

} // extern "C"

inline constexpr const char* tarnquillSendRunSymbol = "tarnquill_send_run";
