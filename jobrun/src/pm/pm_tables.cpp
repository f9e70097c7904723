// The launcher's task table and its per-task side tables.  They are
// allocated by the start-up and rebuilt by pm_reset_procs when the task
// count changes.
#include "pm_tables.h"

#include <sys/socket.h>

pm_node *nodes = nullptr;
int *sockfd = nullptr;
int *active = nullptr;
int *state = nullptr;
int *state_mask = nullptr;
int isFamily = AF_UNSPEC;  // no host read yet
