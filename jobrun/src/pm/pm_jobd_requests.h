// The tasks' requests to their own daemon and jobrun's matching answers.
#pragma once

// A frame of task entry i addressed to its daemon (in the SSM_ globals):
// the global tables (88, 96, 89, 97), the queue-pair request (99), the
// resend (95) and the restart handler's end (87).  False for a type not
// handled here.
bool jobd_task_request(int i);

// A frame from the parent (in the SSM_ globals): the global tables, kept
// for the local tasks that ask; with queue-pair records (MP_SYNC_QP), the
// queue-pair data (100, 106).  Each is also passed on to the child daemons
// when it is for all tasks or for a task below.  False when the frame is
// to be routed as any other.
bool jobd_parent_info();

// Forgets the global tables, their waiters and the queue-pair records in
// use (tests).
void jobd_requests_reset_for_tests();
