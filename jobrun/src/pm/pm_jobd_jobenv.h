// The job's environment as the start block carried it.  The daemon keeps it
// aside as data: the root process itself always runs with its own start-up
// environment (resolver, locale, time zone and user databases read only
// that), reads the job's settings through this lookup, and hands the job's
// environment to a task only in the task child, after the switch to the
// user.
#pragma once

// The value of NAME in the job's environment, or nullptr.
const char *pm_job_getenv(const char *name);

// Sets NAME to VALUE in the job's environment (replacing an earlier value).
void pm_job_setenv(const char *name, const char *value);

// Takes over the job's environment: count "NAME=value" texts (heap copies
// that the job's environment now owns).  Any earlier content is dropped.
void pm_job_env_take(char **texts, int count);

// The job's environment as a NULL-terminated vector (for execution in the
// task child); never nullptr.
char **pm_job_environ();

// Marks that the process's own environment is now the job's (the task child
// after the switch to the user installed it): from then on the lookup and
// the setting work on the process environment (false: on the kept data).
void pm_job_env_use_process(bool yes);
