// The launcher's run loop: relays standard input and the tasks' output and
// requests until the job step ends.
#pragma once

// Runs one job step.  Returns 0, or the launcher's own failure status.
int pm_respond();
