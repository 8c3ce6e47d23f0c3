// The agent's process frame: the command-line switches, the start-up sequence, the background
// workers and the HTTP server, the wait for a stop signal and the shutdown.
#pragma once

namespace kerv {

// Runs the whole process and returns its exit status (0 after the key tool or a stop signal). A
// stop that has not finished within 10 s ends the process at once with status 2 (app/workers.h).
// Fatal start-up errors and a failing HTTP server log one line "<fixed text>:<error>" and end the
// process at once with status 1, without returning and without closing anything.
//
// argv[1] equal to one of the switches of command_line.h ("--generate-reality-keys",
// "--version", "--help", "--check-config") does that one job and returns; any other argument list
// starts the agent, which reads /opt/kerv-agent/config.yaml, opens the database and serves until
// SIGINT or SIGTERM.
int agentMain(int argc, char** argv);

}  // namespace kerv
