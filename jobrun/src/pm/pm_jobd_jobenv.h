// The job's environment as the start block carried it.  The daemon reads
// the job's settings through this lookup, so that the root process itself
// never runs with an environment the user chose.
#pragma once

// The value of NAME in the job's environment, or nullptr.
const char *pm_job_getenv(const char *name);
