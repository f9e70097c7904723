// The daemon's switch windows (LOAD_WTAB): reserved through the
// network-services library, reported to the launcher as the window list,
// and loaded as one window table per window slot from the launcher's
// global window table.  The windows reach the tasks as MP_MPI_NETWORK and
// MP_QMSG_NETWORK.
#pragma once

// Reserves, reports and loads the windows when the start block asked for
// them (else nothing); every failure is reported and ends the daemon.
void jobd_switch_windows();

// Closes the network-services handle at the daemon's end (when one is open).
void jobd_close_windows();

// ---- parts exposed for tests -------------------------------------------------------
// The window list text of the reservations (SSM_WTAB_INFO without its NUL;
// a new text): the node number, then per layer with windows its device
// name, network id and windows, each field followed by one blank.
char *jobd_wtab_info_text();

// The window tables (wtab_count_mpi + wtab_count_qmsg of them, each
// fabricd_wtab_bytes(nprocs) bytes) built from the global window table.
// Returns 0 with *tables set (a new array of new tables), or 221 when the
// global table holds more tasks than NPROCS, a device name longer than an
// entry holds, a negative task count or a record cut short.
int jobd_build_wtabs(const unsigned char *global, int len, unsigned char ***tables);
void jobd_free_wtabs(unsigned char **tables);

// A task's MP_MPI_NETWORK / MP_QMSG_NETWORK value (a new text): "@count",
// then ":window,device" per slot, from the list of count x num_tasks windows.
char *jobd_network_value(int count, const unsigned short *windows, int index, const char *device);
