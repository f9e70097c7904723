// The launcher's main: process set-up, the restart records (environment
// script, saved environment and command line), the program name and "-h",
// the settings, the per-task tables, and then the job steps.
#include "pm_jobrun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_manager_revive.h"
#include "pm_paths.h"
#include "pm_tables.h"

char mp_program_name[PM_PROGRAM_NAME_MAX + 1];
int mp_program_name_supplied = 0;
int saved_argc = 0;
char *saved_argv = nullptr;
char **saved_argv_copy = nullptr;
int ckpt_ev_set = 0;
int32_t revive_jobid = 0;
int stdin_is_pipe = 0;
int stdout_is_pipe = 0;
int jobrun_pid = 0;
char jobrun_datfile[PM_RESTART_NAME_MAX + 1];
char jobrun_mapfile[PM_RESTART_NAME_MAX + 1];
char jobrun_hfile[PM_RESTART_NAME_MAX + 1];
char jobrun_jcffile[PM_RESTART_NAME_MAX + 1];
char jobrun_envfile[PM_RESTART_NAME_MAX + 1];
int max_errcode = 0;
volatile sig_atomic_t pm_respond_flag = 0;

namespace {

constexpr int PM_RESERVE_SIZE = 4096;

// "yes" in any case.
bool env_is_yes(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && strcasecmp(v, "yes") == 0;
}

// A batch scheduler job: DOCKHBATCH beginning with Y or y, the same test
// the settings parser makes, so that the checkpoint rule below and the
// allocation agree on what a batch job is.
bool dockhbatch_is_batch() {
  const char *v = getenv("DOCKHBATCH");
  return v != nullptr && (v[0] == 'Y' || v[0] == 'y');
}

bool fd_is_fifo(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A decimal value of an environment variable; 0 when it is not a number
// that fits an int.
int env_decimal(const char *name) {
  const char *v = getenv(name);
  if (v == nullptr) return 0;
  char *end = nullptr;
  errno = 0;
  long n = strtol(v, &end, 10);
  if (errno != 0 || end == v || n > INT_MAX || n < INT_MIN) return 0;
  return static_cast<int>(n);
}

// MP_JOBRUN_SLEEP: a pause for attaching a debugger at start-up.
void startup_sleep() {
  const char *v = getenv("MP_JOBRUN_SLEEP");
  if (v == nullptr) return;
  fprintf(stderr, "JOBRUN about to sleep in main() for %s seconds...\n", v);
  fflush(stderr);
  int secs = env_decimal("MP_JOBRUN_SLEEP");
  if (secs > 0) sleep(static_cast<unsigned>(secs));
}

// Checkpoint and batch modes from the environment.
void checkpoint_modes() {
  if (getenv("MP_S_ALLOW_HIVEFOLD") == nullptr && env_is_yes("CHECKPOINT")) pm_putenv("CHECKPOINT", "no");
  if (env_is_yes("MP_I_CHECKPOINT")) {
    ckpt_ev_set = 1;
    if (fd_is_fifo(0)) {
      pm_putenv("MP_I_STDIN_PIPE", "1");
      stdin_is_pipe = 1;
    }
    if (fd_is_fifo(1)) {
      pm_putenv("MP_I_STDOUT_PIPE", "1");
      stdout_is_pipe = 1;
    }
  } else {
    _sayMessage_noX(MSG_INFO, jobrun_cat, 73);
  }
  if (dockhbatch_is_batch()) mp_batch = 1;
  if (getenv("REVIVE_JOBID") != nullptr) {
    // The product's job id names files: digits only.
    if (!pm_revive_jobid_ok(getenv("REVIVE_JOBID"))) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 780, "REVIVE_JOBID");
      pm_exit(1);
    }
    rum = 1;
    revive_jobid = env_decimal("REVIVE_JOBID");
  } else {
    rum = 0;
    if (mp_batch) {
      ckpt_ev_set = 0;
      pm_putenv("CHECKPOINT", "no");
    }
  }
}

// Names the five restart files and writes the environment script.
void restart_files() {
  if (!ckpt_ev_set || rum) return;
  jobrun_pid = static_cast<int>(getpid());
  struct {
    char *name;
    const char *format;
    const char *variable;
  } files[] = {
      {jobrun_datfile, "/tmp/.jobrun.%d.rstdat", "MP_I_JOBRUN_DATFILE"},
      {jobrun_mapfile, "/tmp/.jobrun.%d.map", "MP_I_JOBRUN_MAPFILE"},
      {jobrun_hfile, "/tmp/.jobrun.%d.hosts", "MP_I_JOBRUN_HFILE"},
      {jobrun_jcffile, "/tmp/.jobrun.%d.jcf", "MP_I_JOBRUN_JCFFILE"},
      {jobrun_envfile, "/tmp/.jobrun.%d.env", "MP_I_JOBRUN_ENVFILE"},
  };
  for (auto &f : files) {
    snprintf(f.name, PM_RESTART_NAME_MAX + 1, f.format, jobrun_pid);
    pm_putenv(f.variable, f.name);
  }
  int err = pm_write_envfile(jobrun_envfile, environ);
  if (err != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 768, jobrun_envfile, err);
    pm_exit(1);
  }
}

// MP_I_SAVED_ENV, MP_I_SAVED_ARGV and the copies of the command line.
void save_command_line(int argc, char **argv) {
  pm_putenv("MP_I_SAVED_ENV", jobrun_envfile);
  saved_argc = argc;
  size_t len = 1;
  for (int i = 0; i < argc; ++i) len += strlen(argv[i]) + 1;
  saved_argv = static_cast<char *>(PM_MALLOC(len));
  saved_argv[0] = '\0';
  saved_argv_copy = static_cast<char **>(PM_CALLOC(static_cast<size_t>(argc) + 1, sizeof(char *)));
  char *p = saved_argv;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) *p++ = ' ';
    size_t n = strlen(argv[i]);
    memcpy(p, argv[i], n + 1);
    p += n;
    saved_argv_copy[i] = PM_STRDUP(argv[i]);
  }
  pm_putenv("MP_I_SAVED_ARGV", saved_argv);
}

// The pager's argument vector: PAGER split at blanks, else "/usr/bin/more
// -c"; the page path last.  Heap vector of texts into a heap copy of PAGER.
char **pager_argv(const char *page) {
  const char *pager = getenv("PAGER");
  char *words = PM_STRDUP(pager != nullptr ? pager : "");
  size_t max = strlen(words) / 2 + 4;
  char **av = static_cast<char **>(PM_CALLOC(max, sizeof(char *)));
  size_t n = 0;
  for (char *save = nullptr, *w = strtok_r(words, " \t", &save); w != nullptr; w = strtok_r(nullptr, " \t", &save))
    av[n++] = w;
  if (n == 0) {
    av[n++] = const_cast<char *>("/usr/bin/more");
    av[n++] = const_cast<char *>("-c");
  }
  av[n++] = const_cast<char *>(page);
  av[n] = nullptr;
  return av;
}

// "-h": pages the manual page with the user's pager, started directly (no
// shell), and ends the process.
[[noreturn]] void show_manual_page() {
  struct stat st;
  if (stat(PM_MANPAGE, &st) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 2);
    exit(1);
  }
  char **av = pager_argv(PM_MANPAGE);
  fflush(stdout);
  fflush(stderr);
  // While the pager runs, the terminal's interrupt belongs to it.
  struct sigaction ign {}, old_int {}, old_quit {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGINT, &ign, &old_int);
  sigaction(SIGQUIT, &ign, &old_quit);
  pid_t pid = fork();
  if (pid == 0) {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    execvp(av[0], av);
    fprintf(stderr, "jobrun: cannot run the pager %s: %s\n", av[0], strerror(errno));
    _exit(127);
  }
  if (pid < 0) {
    fprintf(stderr, "jobrun: cannot start the pager: %s\n", strerror(errno));
  } else {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  exit(0);
}

// The program name: jobrun's first argument unless it is a flag.
void program_name(int *argc, char **argv) {
  if (*argc < 2 || argv[1][0] == '-') {
    mp_program_name_supplied = 0;
    if (*argc >= 2 && strcmp(argv[1], "-h") == 0) show_manual_page();
    return;
  }
  if (strlen(argv[1]) > PM_PROGRAM_NAME_MAX) {
    fprintf(stderr, "ERROR: jobrun: the program name is longer than %d characters: %.40s...\n",
            PM_PROGRAM_NAME_MAX, argv[1]);
    pm_exit(1);
  }
  strcpy(mp_program_name, argv[1]);
  mp_program_name_supplied = 1;
  int index = 1;
  int remaining = *argc - 1;
  pm_delete_arg(1, &index, &remaining, argc, argv);
  --*argc;
}

// The per-task tables for mp_procs tasks, each only if not yet allocated.
// A count above the task limit is refused by the allocation before any
// table is used, so the tables never need more than the limit's entries.
void allocate_task_tables() {
  size_t n = static_cast<size_t>(mp_procs < 1 ? 1 : (mp_procs > PM_MAX_TASKS ? PM_MAX_TASKS : mp_procs));
  if (nodes == nullptr) nodes = static_cast<pm_node *>(PM_CALLOC(n, sizeof(pm_node)));
  int **tables[] = {&sockfd, &active, &state, &state_mask};
  for (int **t : tables) {
    if (*t == nullptr) *t = static_cast<int *>(PM_CALLOC(n, sizeof(int)));
    memset(*t, 0, n * sizeof(int));
  }
}

}  // namespace

int pm_jobrun_main(int argc, char **argv, char **) {
  free_when_memory_exhausted = malloc(PM_RESERVE_SIZE);
  if (free_when_memory_exhausted == nullptr) exit(1);
  if (getenv("LANG") == nullptr) pm_putenv("LANG", "C");
  if (getenv("NLSPATH") == nullptr) pm_putenv("NLSPATH", "/usr/share/locale/%L/%N");
  startup_sleep();
  jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
  setMessageDestination_noX(MSG_DEST_STDERR, 2);

  checkpoint_modes();
  restart_files();
  save_command_line(argc, argv);
  program_name(&argc, argv);

  int rc = pm_parse_args(&argc, argv, 1);
  if (rc != 0) {
    _sayDebug_noX(1, "Non-zero status %d returned from pm_parse_args", rc);
    pm_exit(rc);
  }
  allocate_task_tables();
  // The environment as it is now: the exports above are part of it.
  rc = pm_mgr_init(&argc, argv, environ);
  if (rc != 0) {
    _sayDebug_noX(1, "Non-zero status %d returned from pm_mgr_init", rc);
    pm_exit(rc);
  }
  pm_job_steps(argc, argv);
}
