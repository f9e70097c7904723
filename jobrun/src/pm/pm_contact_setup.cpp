// The common part of the start block: records "KEYWORD value\n" in a fixed
// order, written once per run after the nodes were allocated.  The contact
// later appends each daemon's TASKS record (and TASK_ENV line) to it.
#include "pm_contact_setup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <grp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "pm_alloc.h"
#include "pm_b2b.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact_security.h"
#include "pm_contact_setup_tree.h"
#include "pm_contact_windows.h"
#include "pm_jobrun.h"
#include "pm_manager_revive.h"
#include "pm_paths.h"

extern char **environ;

char *save_cwd = nullptr;
int ib_instances = 0;

// The MP_ names the environment check knows, in table order.
const char *const mpi_env_vars[] = {
    "MP_ADAPTER_USE", "MP_BUFFER_MEM", "MP_CCL_TIMING", "MP_CLOCK_SOURCE", "MP_CMDFILE", "MP_COREDIR",
    "MP_COREFILE_FORMAT", "MP_CPU_USE", "MP_XBR_INTERRUPT", "MP_DEVICE_OVERRIDE", "MP_EAGER_LIMIT",
    "MP_CNXDEVELOP", "MP_CNXDEVICE", "MP_CNXLIB", "MP_CNXLIBPATH", "MP_FENCE", "MP_HINTS_FILTERED",
    "MP_HOSTFILE", "MP_INFOLEVEL", "MP_INTRDELAY", "MP_IONODEFILE", "MP_IO_BUFFER_SIZE", "MP_IO_ERRLOG",
    "MP_ISATTY_STDERR", "MP_ISATTY_STDIN", "MP_ISATTY_STDOUT", "MP_LABELIO", "MP_DKFILE", "MP_MSG_API",
    "MP_NEWJOB", "MP_NOARGLIST", "MP_NODES", "MP_PGMMODEL", "MP_JOBDLOG", "MP_POLLING_INTERVAL", "MP_PROCS",
    "MP_PULSE", "MP_RESD", "MP_RETRY", "MP_RETRYCOUNT", "MP_RMPOOL", "MP_SAVEHOSTFILE", "MP_SAVE_DKFILE",
    "MP_SHARED_MEMORY", "MP_SINGLE_THREAD", "MP_STDINMODE", "MP_STDOUTMODE", "MP_TASKS_PER_NODE",
    "MP_THREAD_STACKSIZE", "MP_TIMEOUT", "MP_USE_FLOW_CONTROL", "MP_WAIT_MODE", "MP_JOBDSUFFIX",
    "MP_PRIORITY", "MP_CKPTFILE", "MP_CKPTDIR", "MP_CKPTDIR_PERTASK", "MP_COREFILE_SIGTERM", "MP_REMOTEDIR",
    "MP_HPF", "MP_PREFIX", "MP_RETRANSMIT_INTERVAL", "MP_PIPE_SIZE", "MP_SHM_CC", "MP_VERBOSE",
    "MP_INSTANCES", "MP_ACK_THRESH", "MP_UDP_PACKET_SIZE", "MP_STATISTICS", "MP_USE_BULK_XFER",
    "MP_USE_ISFIFO", "MP_QMSG_TRACE_LEVEL", "MP_BULK_MIN_MSG_SIZE", "MP_MPI_VERYLARGE_MSG_THRESH",
    "MP_QMSG_VERYLARGE_MSG_THRESH", "MP_DEBUG_NOTIMEOUT", "MP_REXMIT_BUF_SIZE", "MP_REXMIT_BUF_CNT",
    "MP_PRINTENV", "MP_RDMA_COUNT", "MP_RCXT_BLKS", "MP_TASK_AFFINITY", "MP_RMLIB", "MP_MSG_ENVELOPE_BUF",
    "MP_CC_SCRATCH_BUF", "MP_PRIORITY_LOG", "MP_PRIORITY_NTP", "MP_DEVTYPE", "MP_BULK_XFER_CHUNK_SIZE",
    "MP_BULK_XFER_RECV_CONN", "MP_COMPILER", "MP_PHYSNET", "MP_PROFDIR", "MP_TLP_REQUIRED",
    "MP_PRIORITY_LOG_NAME", "MP_PRIORITY_LOG_DIR", "MP_JOBDLOG_DIR", "MP_RDMA_MODE", "MP_RC_MAX_QP",
    "MP_RC_USE_LMC", "MP_CC_BUF_MEM", "MP_FIFO_MTU", "MP_RDMA_MTU", "MP_SHMCC_EXCLUDE_LIST", "MP_USE_MC",
    "MP_MC_INET_BASE_ADDR", "MP_MC_INET_BASE_ADDRV6", "MP_MC_INET_ADDR_LEN", "MP_MC_INET_PORT", "MP_SYNC_QP",
    "MP_AFFINITY_STRIPE", "MP_SHM_ATTACH_THRESH", "MP_RFIFO_SIZE",
};
const int mpi_env_vars_count = static_cast<int>(sizeof mpi_env_vars / sizeof mpi_env_vars[0]);

namespace {

// The job's message-passing library directory.
constexpr const char *PM_LIBMPI_DIR = "/opt/hollin/qvx.jobrun/lib/libmpi";
// The daemon's TCP service, followed by MP_JOBDSUFFIX.
constexpr const char *PM_JOBD_SERVICE = "rur5";
// Retries of a host lookup that answers EAI_AGAIN, 100 microseconds apart.
constexpr int PM_EAI_AGAIN_RETRIES = 101;

// The highest non-fatal status of this call.
int setup_status = 0;

void raise_status(int rc) {
  if (rc > setup_status) setup_status = rc;
  if (rc > max_err) max_err = rc;
}

std::string vformat(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

// Appends text; a failure is message 547 with the keyword.
bool append(const char *keyword, const std::string &text) {
  int rc = strappend(&env_buf, &env_bsize, &env_strlen, text.c_str());
  if (rc != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 547, keyword, rc);
    return false;
  }
  return true;
}

// A record's newline: a failure only raises the status.
void append_newline() { raise_status(strappend(&env_buf, &env_bsize, &env_strlen, "\n")); }

// One record: its text, then its newline.
bool record(const char *keyword, const std::string &text) {
  if (!append(keyword, text)) return false;
  append_newline();
  return true;
}

void say551(const std::string &text) { _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, text.c_str()); }

bool env_set(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && v[0] != '\0';
}

// Step 1: the official name of the local host.
bool homename_record() {
  if (!append("HOMENAME", "HOMENAME ")) return false;
  char host[1024];
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  struct addrinfo *res = nullptr;
  int rc = getaddrinfo(host, nullptr, nullptr, &res);
  for (int retry = 0; rc == EAI_AGAIN && retry < PM_EAI_AGAIN_RETRIES; ++retry) {
    usleep(100);
    rc = getaddrinfo(host, nullptr, nullptr, &res);
  }
  if (rc == EAI_AGAIN) _sayDebug_noX(2, "getaddrinfo():rc = EAI_AGAIN, exceeded RETRY limit\n");
  struct hostent *he = nullptr;
  if (rc == 0 && res != nullptr) he = gethostbyname2(host, res->ai_family);
  if (res != nullptr) freeaddrinfo(res);
  if (he == nullptr || he->h_name == nullptr || he->h_name[0] == '\0') {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 548);
    return false;
  }
  free(homenodename);
  homenodename = PM_STRDUP(he->h_name);
  if (!append("HOMENAME", homenodename)) return false;
  append_newline();
  return true;
}

std::string hex_bytes(const unsigned char *p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += format("%02X", p[i]);
  return out;
}

// Step 2: user and group, the name and the group id enciphered.
bool identity_records() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (!record("USERID", format("USERID %d", static_cast<int>(uid)))) return false;
  struct passwd *pw = getpwuid(uid);
  if (pw == nullptr || pw->pw_name == nullptr || pw->pw_name[0] == '\0') {
    say551(format("User %d does not exist on the home node\n", static_cast<int>(uid)));
    return false;
  }
  // The whole login name is carried (the reader takes any even number of
  // hex digits), so a long name is never cut to another user's.
  std::string name = pw->pw_name;
  pmb2b(name.data(), homenodename, static_cast<uint32_t>(uid), PM_B2B_ENCIPHER, static_cast<int>(name.size()));
  std::string hex = hex_bytes(reinterpret_cast<const unsigned char *>(name.data()), name.size());
  if (!record("USERNAME", "USERNAME " + hex)) return false;
  uint32_t word = static_cast<uint32_t>(gid);
  pmb2b(&word, homenodename, static_cast<uint32_t>(uid), PM_B2B_ENCIPHER, 4);
  if (!record("GROUPID", format("GROUPID %X", word))) return false;
  struct group *gr = getgrgid(gid);
  if (gr == nullptr || gr->gr_name == nullptr) {
    say551(format("Group %d does not exist on the home node\n", static_cast<int>(gid)));
    return false;
  }
  return record("GROUPNAME", format("GROUPNAME %s", gr->gr_name));
}

// The working directory, of any length.
bool current_directory(std::string &dir) {
  std::string buf(1024, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 549, errno);
      return false;
    }
    buf.resize(buf.size() * 2);
  }
  dir = buf.c_str();
  if (dir.empty()) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 127);
    return false;
  }
  return true;
}

bool user_space_task0(const pm_node *tbl, int procs) {
  if (procs <= 0 || tbl == nullptr) return false;
  const pm_node &n = tbl[0];
  return (n.mpi_instances > 0 && n.mpi_mode == 3) || (n.qmsg_instances > 0 && n.qmsg_mode == 3);
}

// Step 3: directory, priority, counts, switches and library paths.
bool settings_records(int procs, const pm_node *tbl) {
  std::string dir;
  if (!current_directory(dir)) return false;
  free(save_cwd);
  save_cwd = PM_STRDUP(dir.c_str());
  if (!record("PWD", "PWD " + dir)) return false;
  int prio = getpriority(PRIO_PROCESS, 0);
  if (!record("PRIORITY", format("PRIORITY %d", prio))) return false;
  if (!record("NPROCS", format("NPROCS %d", procs))) return false;
  if (!record("JOBDLOG", format("JOBDLOG %d", mp_jobdlog == 1 ? 1 : 0))) return false;
  if (!record("NEWJOB", format("NEWJOB %d", mp_newjob == 1 ? 1 : 0))) return false;
  if (!record("USER_SPACE", format("USER_SPACE %d", user_space_task0(tbl, procs) ? 1 : 0))) return false;

  // An empty inherited path is left out: an empty element of a library path
  // would search the current directory.
  bool cnx = mp_cnxlibpath != nullptr && mp_cnxlibpath[0] != '\0';
  std::string libpath = std::string("LIBPATH ") + (cnx ? mp_cnxlibpath : PM_LIBMPI_DIR);
  if (env_set("LIBPATH")) libpath += std::string(":") + getenv("LIBPATH");
  if (!record("LIBPATH", libpath)) return false;
  std::string ld = "LD_LIBRARY_PATH ";
  if (cnx) {
    ld += mp_cnxlibpath;
    if (env_set("LD_LIBRARY_PATH")) ld += std::string(":") + getenv("LD_LIBRARY_PATH");
  } else if (env_set("LD_LIBRARY_PATH")) {
    ld += getenv("LD_LIBRARY_PATH");
  } else {
    ld += "_EMPTY_PATH_";
  }
  return record("LD_LIBRARY_PATH", ld);
}

// Step 4: the terminal state of the standard streams travels in the
// environment records.
void export_isatty() {
  pm_putenv("MP_ISATTY_STDIN", isatty(0) ? "1" : "0");
  pm_putenv("MP_ISATTY_STDOUT", isatty(1) ? "1" : "0");
  pm_putenv("MP_ISATTY_STDERR", isatty(2) ? "1" : "0");
}

// Step 5 (part): the security method of a host-list job.
bool security_records() {
  if (mp_batch || interactive_dk) return true;  // the scheduler's job: not read
  sec_meth = pm_sec_meth();
  if (sec_meth < 0) {
    pm_sec_meth_message(sec_meth, homenodename);
    return false;
  }
  if (sec_meth != SEC_METH_QSSEC) return true;
  _sayDebug_noX(1, "JOBRUN security method is QSSEC ");
  sec_flags = SEC_START_FLAGS;
  sec_tkn = 0;
  int rc = dlopen_and_get_ravel_syms();
  if (rc == 1) {
    // The binding prints nothing of its own for a library that does not
    // load; say why the start-up ends.
    say551(format("The cluster security libraries %s and %s cannot be loaded: %s\n", PM_QSSEC_LIB, PM_QSCU_LIB,
                  pm_sec_load_error()));
  }
  if (rc != 0) return false;
  return record("SECONHOME", format("SECONHOME %d", 1));
}

bool known_mp_name(const std::string &name) {
  for (int i = 0; i < mpi_env_vars_count; ++i)
    if (name == mpi_env_vars[i]) return true;
  return false;
}

// Step 6: "ENVC n", then per non-empty string "length+1 string\n".
bool environment_records() {
  int count = 0;
  for (int i = 0; environ != nullptr && environ[i] != nullptr; ++i) {
    if (environ[i][0] == '\0') {
      _sayDebug_noX(1, "Empty string detected in environment, count: %d \n", i);
      continue;
    }
    ++count;
  }
  if (!record("ENVC", format("ENVC %d", count))) return false;
  for (int i = 0; environ != nullptr && environ[i] != nullptr; ++i) {
    const char *s = environ[i];
    if (s[0] == '\0') continue;
    size_t len = strlen(s);
    if (!append("Environment Strings", format("%zu ", len + 1)) || !append("Environment Strings", s))
      return false;
    append_newline();
    if (strncmp(s, "MP_", 3) == 0 && strncmp(s, "MP_S_", 5) != 0 && strncmp(s, "MP_I_", 5) != 0) {
      std::string name(s, strcspn(s, "= \t"));
      if (!known_mp_name(name)) _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 538, name.c_str());
    }
  }
  return true;
}

// Step 7: the service port, or the program the scheduler starts.
bool reach_daemons() {
  const char *suffix = getenv("MP_JOBDSUFFIX");
  if (suffix == nullptr) suffix = "";
  if (!pm_jobdsuffix_ok(suffix)) {
    say551(format("MP_JOBDSUFFIX \"%s\" is refused: it may hold only letters, digits, \".\", \"_\" and \"-\" "
                  "and may not begin with \"-\"\n",
                  suffix));
    return false;
  }
  if (mp_batch || interactive_dk) {
    free(suff_jobd);
    suff_jobd = PM_STRDUP((std::string(PM_JOBD_PROGRAM) + suffix).c_str());
    _sayDebug_noX(1, "Spawning %s on all nodes", suff_jobd);
    return true;
  }
  std::string service = std::string(PM_JOBD_SERVICE) + suffix;
  _sayDebug_noX(1, "Requesting service %s", service.c_str());
  struct servent *se = getservbyname(service.c_str(), "tcp");
  if (se == nullptr) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 12, service.c_str());
    return false;
  }
  mainport = se->s_port;
  return true;
}

void copy_text(char *dst, size_t size, const char *src) {
  snprintf(dst, size, "%s", src);
}

// Step 8: address texts of the tasks that have none yet.  Returns 0, or the
// negative status of an IPv6 lookup that failed.
int complete_addresses(int procs, pm_node *tbl) {
  for (int t = 0; t < procs; ++t) {
    pm_node &n = tbl[t];
    if (n.addr[0] != '\0') continue;
    if (isFamily == AF_INET) {
      struct hostent *he = gethostbyname(n.name);
      if (he == nullptr || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 19, format("IPv4...task=%d...%s.\n", t, n.name).c_str());
        raise_status(1);
        continue;
      }
      // An official name that does not fit keeps the name as given.
      if (he->h_name != nullptr && strlen(he->h_name) < sizeof n.name) copy_text(n.name, sizeof n.name, he->h_name);
      struct in_addr a;
      memcpy(&a, he->h_addr_list[0], sizeof a);
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, text, sizeof text);
      copy_text(n.addr, sizeof n.addr, text);
    } else {
      std::string host = n.name;
      int rc = pm_get_in_addr_6(host.c_str(), &n);
      if (rc < 0) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 19,
                        format("IPv6...task=%d...%s...rc=%d\n", t, host.c_str(), rc).c_str());
        return rc;
      }
    }
  }
  return 0;
}

// Step 9 (part): the queue-pair instances of MP_SYNC_QP.
bool ib_instances_record(const pm_node *tbl) {
  const char *sync = getenv("MP_SYNC_QP");
  if (sync == nullptr || strcasecmp(sync, "yes") != 0) return true;
  if (const char *count = getenv("QWN_WINDOW_COUNT")) {
    ib_instances = atoi(count);
  } else {
    ib_instances = 0;
    if (num_masters > 0 && master_info != nullptr && master_info[0].count > 0) {
      const pm_node &n = tbl[master_info[0].tasks[0]];
      if (n.mpi_mode == 3 && n.mpi_instances > 0 && n.mpi_adapters != nullptr && n.mpi_adapters[0].device_type == 32)
        ib_instances += n.mpi_instances;
      if (n.qmsg_mode == 3 && n.qmsg_instances > 0 && n.qmsg_adapters != nullptr &&
          n.qmsg_adapters[0].device_type == 32)
        ib_instances += n.qmsg_instances;
    }
  }
  _sayDebug_noX(1, "IB_INSTANCES = %d", ib_instances);
  return record("IB_INSTANCES", format("IB_INSTANCES %d", ib_instances));
}

// Step 10: the start under the checkpoint product.
bool checkpoint_start() { return pm_revive_start() == 0; }

int build_block(int procs, pm_node *tbl) {
  _sayDebug_noX(1, "Entering pm_contact_setup, jobid is %d", jobid);
  if (!homename_record() || !identity_records() || !settings_records(procs, tbl)) return -1;
  export_isatty();
  if (!record("VERSION", format("VERSION %d", PM_START_BLOCK_VERSION))) return -1;
  if (load_wtab) {
    mp_instances = PM_STRDUP("1");
    int mpi = 0, second = 0;
    pm_wtab_slots(tbl, &mpi, &second);
    if (!record("LOAD_WTAB", format("LOAD_WTAB %d\n%d", mpi, second))) return -1;
  }
  jobid = pm_create_jobid();
  _sayDebug_noX(1, "Jobid = %d", jobid);
  if (!record("JOBID", format("JOBID %d", jobid))) return -1;
  if (!security_records()) return -1;
  if (!environment_records()) return -1;
  if (!reach_daemons()) return -1;
  int rc = complete_addresses(procs, tbl);
  if (rc < 0) return rc;
  // An address that does not convert abandons the block; a failure of the
  // daemon tree (its texts, the I/O node file) ends jobrun with status 1.
  if (!master_tbl && pm_build_master_tbl(tbl, procs) != 0) return -1;
  setup_master_info(tbl);
  if (!ib_instances_record(tbl)) return -1;
  if (!checkpoint_start()) return -1;
  _sayDebug_noX(1, "%d master nodes", num_masters);
  if (!record("MASTERS", format("MASTERS %d", num_masters))) return -1;
  return setup_status;
}

}  // namespace

bool pm_jobdsuffix_ok(const char *suffix) {
  if (suffix == nullptr) return true;
  if (suffix[0] == '-') return false;
  for (const char *p = suffix; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

int pm_contact_setup(int procs, pm_node *tbl, char **) {
  setup_status = 0;
  env_strlen = 0;  // the common part is written from the start
  if (env_buf != nullptr) env_buf[0] = '\0';
  try {
    return build_block(procs, tbl);
  } catch (const std::bad_alloc &) {
    PM_OUT_OF_MEMORY();
  }
}
