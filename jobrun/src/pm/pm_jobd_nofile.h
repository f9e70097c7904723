// The daemon's open-file limit against what a step's tasks need.
#pragma once

// Raises the daemon's soft limit of open files (up to its hard limit) so
// that the pipes of count tasks fit beside the descriptors already open.
// When they cannot fit, message 663 goes to the launcher and the daemon
// exits 1 before any task starts.
void jobd_reserve_task_descriptors(int count);

// In the task child: the limit the daemon had before it raised it.
void jobd_task_nofile_restore();
