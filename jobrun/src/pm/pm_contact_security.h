// The security method of the node daemons (host-based check alone, or the
// cluster security exchange in front of it), read from the method file, and
// the run-time binding of the cluster security libraries.
#pragma once

#include "pm_qssec.h"

// The method in use: 1 QSSEC, 2 COMPAT, 0 when it was not read.
enum : int { SEC_METH_NONE = 0, SEC_METH_QSSEC = 1, SEC_METH_COMPAT = 2 };
extern int sec_meth;

// The bound entry points (none until dlopen_and_get_ravel_syms succeeded).
extern sec_dlsyms_t *sec_dlsyms;
extern cu_dlsyms_t *cu_dlsyms;
// Handles of the two libraries (none until loaded; never unloaded).
extern void *ravel_sec;
extern void *ravel_cu;

// State of the exchange shared by the launcher's contact and the daemon.
extern sec_status_t sec_status;
extern sec_token_t sec_tkn;
extern uint32_t sec_flags;

// Reads the method file.  Returns 1 for QSSEC, 2 for COMPAT; -1 for a method
// line that is neither (or a file without one), -2 for a second method line,
// -3 when the file cannot be opened, -4 for QSSEC when either library file
// does not exist.
int pm_sec_meth();

// Prints the message that goes with a negative pm_sec_meth result (453, 440,
// 441 or 443, each with the node's name).  Returns the message number, or 0
// for a result that has none.
int pm_sec_meth_message(int result, const char *node);

// Loads both libraries and binds the 17 entry points.  Returns 0 when all
// are bound, 1 when either library cannot be loaded, -1 after message 11 when
// an entry point is missing.
int dlopen_and_get_ravel_syms();

// The loader's error text of the last failed load ("" when none).
const char *pm_sec_load_error();

// The error text of the library for the last failure, as a heap copy that
// the caller frees; "unknown error" when the library has none.
char *pm_sec_error_text();

// Test use only: the method file and the two library paths that the
// functions above use instead of the build defaults.  A null argument keeps
// the current value.  Nothing reads these from the environment.
void pm_security_paths_for_test(const char *method_file, const char *sec_lib, const char *cu_lib);
// Test use only: forget the bound tables so the binding can run again.
void pm_security_reset_for_test();
