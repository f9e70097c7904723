#include "pm_jobrun.h"

#include <cstdio>

int pm_jobrun_main(int, char **, char **) {
  fprintf(stderr, "jobrun: not available yet\n");
  return 1;
}
