// The node limits file: the administrator's caps on MP_BUFFER_MEM, MP_USE_DK
// and MP_CC_BUF_MEM, applied to the job's environment once it is in place.
#pragma once

// Reads the node limits file at its fixed path.
void jobd_read_limits();
// Reads a limits file at path (the fixed path, or a test's file).
void jobd_read_limits_file(const char *path);

// Merges a buffer-memory value of the file with the one of the environment
// and stores the result under the key of the line being processed.  Returns
// the result of pm_putenv, or 0 when nothing changes.
int get_and_set_buffer_mem_value(char *file_value, const char *env_value);
