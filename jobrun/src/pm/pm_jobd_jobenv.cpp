#include "pm_jobd_jobenv.h"

#include <cstdlib>

const char *pm_job_getenv(const char *name) { return getenv(name); }
