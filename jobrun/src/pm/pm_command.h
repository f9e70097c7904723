// Command line distribution: reads a job step's command line (from the
// command file or standard input) and sends it to the daemons.
#pragma once

// Returns 0 when a command line was sent; 1 after "quit", end of input after
// a step or an interrupt; 2 at end of input before any line; -1 on error.
int pm_command(const char *cmdfile, int argc, char **argv);
