// The launcher's side of the network information exchange: the tasks'
// UDP address texts, their per-handle connection data (with and without
// MP_SYNC_QP), the global window tables of both messaging layers and the
// host name of a task.  The run loop hands each such request here.
#pragma once

#include <cstdint>

// Where the answers go (tests replace them): one frame on a daemon
// connection, and one frame to every live task.
extern int (*pm_netinfo_write)(int fd, const void *data, int len, int type, int srce, int dest);
extern int (*pm_netinfo_broadcast)(const void *data, int len, int type);

// Saved all-task UDP answers and the MP_SYNC_QP entries have room for this
// many instances / at most IB_INSTANCES entries.
constexpr int PM_UDP_MAX_INSTANCES = 256;
// The handle answers carry task ids and lengths in 16 bits.
constexpr int PM_HANDLE_DATA_MAX = 32767;

// True for the types handled here (23, 88, 89, 93, 96, 97, 98, 99, 103, 106).
bool pm_netinfo_type(int type);

// Handles one request of task src that arrived on connection fd (the
// daemon on host); the payload need not end with a NUL.  Returns 0 to go
// on, or the run loop's result (after the message and cleanup the request's
// family calls for).
int pm_netinfo_request(int fd, const char *host, int type, int src, const char *payload, int len);

// At the start of every job step: drops the saved all-task UDP answers and
// makes the MP_SYNC_QP entries anew (ib_instances of them).
void pm_netinfo_step_begin(void);

// A task's handle data "handle:length:bytes" (SSM_INFO_RESPONSE).  0, -1
// for a task that is not live, or (with MP_SYNC_QP) the broadcast's result;
// after a clear error, 1 for data that cannot be taken or an MP_SYNC_QP
// entry without room, 2 when the handle records have no room.
int pm_info_response(int count, const int live[], int task, const char *payload, int len);

// Frees every handle's records (the data without MP_SYNC_QP).
void pm_info_clear(void);

// The global window table of a layer (0 MPI, 1 the second layer) in text
// (with its NUL) or binary form, built from the task table: heap bytes
// and their length.  Exposed for tests; the handlers build each form once.
char *pm_netinfo_build_table(int layer, bool binary, int *len);
