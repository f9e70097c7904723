// The daemon's writes to its child daemons and to its tasks' control
// pipes: every frame goes into its descriptor's queue, in order, and leaves
// with non-blocking writes, so that a child daemon or a task that stops
// reading never blocks the event loop.
#pragma once

#include <cstddef>

enum jobd_out_owner { JOBD_OUT_CHILD, JOBD_OUT_TASK };

// Queues one frame for fd (a child daemon's connection, index its tMap
// position, or task entry index's control pipe) and sends what the
// descriptor takes now.  Returns 0, or the errno of a failed send (the
// caller reports it).
int jobd_out_frame(int fd, jobd_out_owner owner, int index, const void *data, int len, int type, int srce,
                   int dest);
// Sends what the queued descriptors take.  A failed send to a child daemon
// reports message 655 and ends the daemon; to a task that was not reaped,
// message 647 and the end; the queue of a reaped task is dropped.
void jobd_out_flush();
// Waits until fd's queue has left (or its send fails: errno returned);
// timeout_ms -1 waits without end, else 0 is returned when time ran out
// with frames still queued (jobd_out_pending tells).
int jobd_out_drain_fd(int fd, int timeout_ms);
// Waits up to timeout_ms for the child daemons' queues to leave.
void jobd_out_drain_children(int timeout_ms);
// Frames of fd not yet sent.
bool jobd_out_pending(int fd);
// Drops fd's queue (its connection ended, its pipe is closed).
void jobd_out_forget(int fd);
// Drops the queues of every task's control pipe (the step is over).
void jobd_out_forget_tasks();
// Calls add for every descriptor with queued frames (the loop waits for
// room on them).
void jobd_out_watch(void (*add)(int fd));
// More than JOBD_OUT_HIGH_WATER bytes queued: the loop stops reading the
// parent, whose frames feed the queues.
bool jobd_out_full();
// Set while the event loop runs: outside it a relay to the child daemons
// waits until it has left, as the start-up and the step's exchanges need.
extern bool jobd_in_event_loop;
