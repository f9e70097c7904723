// The stopped start of the tasks for a debugger.
#pragma once

// Waits until every task of the step stopped at its exec under tracing,
// releases them stopped, reads the launcher's SSM_SEND_CHILD_STOPPED, passes
// it on to the child daemons and, once each of them answered, sends
// SSM_CHILD_STOPPED.  Does nothing unless debug_stop_reqd is 1.  Every
// failure ends the daemon (which ends its tasks).
void jobd_debugger_stop();

// True while the reaping of children only counts the stops.
bool jobd_debug_counting();
// Counts task entry i as stopped (once).
void jobd_count_stopped(int i);

// After a signal sig that would end task entry i: a task left stopped is
// continued, so that the signal takes effect.
void jobd_continue_if_stopped(int i, int sig);

// Relays what task entry i still wrote to its standard output and error
// before it ended (its program could not be started), up to the end of both
// or JOBD_EXEC_FAIL_DRAIN_MS.
void jobd_drain_task_output(int i);

// Before the daemon ends its tasks: a task still stopped under its tracing
// (the stop wait was not reached or left early) is released, left stopped,
// so that the termination and SIGCONT that follow end it.
void jobd_release_tracees();
