// What the stand-ins of the checkpoint product read and write, all in the
// directory FAKE_REVIVE_DIR:
//
//   log        one line per call: "<program> <pid> <call> <arguments...>"
//   restart    when present, ckx_ready_for_checkpoint(0, ...) of a program
//              named on one of its lines ("jobrun", "jobd") first calls the
//              restart callback, as in an image restarted from a checkpoint
//   hosts      the host list the launcher's restart callback gets (home
//              node first), one per line
//   env        NAME=value lines: what ckx_getenv answers
//   command    the product command's words the execute call hands its init
//              callback, one per line
//   execute_error   when present, revive_execute fails with the code it holds
//   vnodes     the virtual address per daemon entry the command writes into
//              REVIVE_VNODEFILE (else the addresses of the node file's hosts)
#pragma once

#include <string>
#include <vector>

// The lines of control file name (empty when it does not exist).
std::vector<std::string> fake_revive_lines(const char *name);
bool fake_revive_exists(const char *name);
// Appends "<program> <pid> text" to the log.
void fake_revive_log(const std::string &text);
// The calling program's name (its command name).
std::string fake_revive_program();
