// The task table with its per-task side tables (allocated by the launcher's
// start-up, rebuilt by pm_reset_procs when the task count changes), and the
// daemon table with the fan-out tree.
#include "pm_tables.h"

#include <sys/socket.h>

pm_node *nodes = nullptr;
int *sockfd = nullptr;
int *active = nullptr;
int *state = nullptr;
int *state_mask = nullptr;
int isFamily = AF_UNSPEC;  // no host read yet

// The daemon table and the fan-out tree: built by the launcher's tree code,
// and by jobd for its child daemons.
master_tbl_entry *master_tbl = nullptr;
pm_master *master_info = nullptr;
int num_masters = 0;
int mp_hops = 1;
int br_factor = 0;
tnode *top_tnode = nullptr;
int *tMap = nullptr;
char **bptr = nullptr;
