/*
 * Hands the arguments and environment to pm_jobd_main, whose result becomes the exit status.
 */
#include "pm_jobd.h"

int main(int argc, char **argv, char **envp) { return pm_jobd_main(argc, argv, envp); }
