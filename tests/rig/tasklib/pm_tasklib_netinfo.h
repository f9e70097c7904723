// pm_tasklib, the request side: what a task's message-passing library asks
// of the launcher and of its own daemon to learn how to reach the other
// tasks.  Requests to the launcher have destination -1, requests to the
// daemon -2; the waiting calls block until the answer arrives (skipping any
// other frame) and store its payload in *answer.
//
// All calls return 0, or -1 when the pipes are missing or broken.
#pragma once

#include <string>

// UDP address text of instance (23), and the answer (94) for one task or
// for all (task -1).
int pm_tl_udp_publish(int instance, const std::string &text);
int pm_tl_udp_query(int instance, int task, std::string *answer);

// Handle data "handle:length:bytes" (98), or its renewal (106).
int pm_tl_handle_report(int handle, const std::string &data, bool reinit);
// The handle data of one task or of all (99, answered by 100).  With
// MP_SYNC_QP=yes in the environment the task's daemon is asked, else the
// launcher.
int pm_tl_handle_query(int handle, int task, std::string *answer);

// The global table of a layer (0 MPI, 1 the second layer), text or binary
// form, from the task's daemon (88, 96, 89, 97); *type gets the answer's.
int pm_tl_global_table(int layer, bool binary, std::string *answer, int *type);

// The task's host name as the launcher has it (103), without its NUL.
int pm_tl_host_name(std::string *answer);

// Asks the daemon to send payload back to the task as a frame of type (95).
int pm_tl_resend(int type, const std::string &payload);
// Reports the library's version to the daemon (47).
int pm_tl_version(int version);
// Tells the daemon that the restart handler has finished (87).
int pm_tl_restart_done(void);

// Waits up to ms for a frame of type (any type when type is -1); 1 when
// none came in time.
int pm_tl_wait_frame(int type, int ms, int *got_type, std::string *payload);
