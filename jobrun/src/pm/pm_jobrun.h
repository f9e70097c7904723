// The launcher's start-up and job-step driver.
#pragma once

int pm_jobrun_main(int argc, char **argv, char **envp);
