// The daemon's open-file limit against what a step's tasks need.
#pragma once

// Raises the daemon's soft limit of open files (up to its hard limit) so
// that the pipes of count tasks fit beside the descriptors already open.
// When they cannot fit, message 663 goes to the launcher and the daemon
// exits 1 before any task starts.
void jobd_reserve_task_descriptors(int count);

// In the task child: the limit the daemon had before it raised it.
void jobd_task_nofile_restore();

// Descriptors the daemon holds per task once the task runs, and the most a
// task's creation holds on top of them.  Exposed for tests.
int jobd_descriptors_per_task(bool ckpt);
long long jobd_descriptors_needed(int highest_open, int count, bool ckpt);
