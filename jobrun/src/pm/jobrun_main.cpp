/*
 * Hands the arguments and environment to pm_jobrun_main, whose result becomes the exit status.
 */
#include "pm_jobrun.h"

int main(int argc, char **argv, char **envp) { return pm_jobrun_main(argc, argv, envp); }
