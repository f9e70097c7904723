// pm_set_affinity: binds a task process to a node, a core or a CPU of this
// machine; run by the task child as the task's user.
//
//   pm_set_affinity PID -m NODE   the CPUs of NODE (its cpulist)
//   pm_set_affinity PID -c CORE   the online CPUs 2*CORE and 2*CORE+1
//   pm_set_affinity PID -p CPU    CPU
//   pm_set_affinity PID ADAPTER   exit 1: no switch adapter on this node
//   pm_set_affinity NODE -s CPU   exit 1 when CPU is an online CPU of NODE
//                                 (its second hardware threads are in use),
//                                 else 0
//
// The binding is sched_setaffinity, so the kernel refuses another user's
// process.  Exit status: 0 bound, 1 not bound, 2 malformed arguments.
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

const char *const kNodeDir = "/sys/devices/system/node/node";
const char *const kOnline = "/sys/devices/system/cpu/online";
constexpr long kMaxCpu = 1 << 20;

int usage(const char *why) {
  fprintf(stderr, "pm_set_affinity: %s\n", why);
  fprintf(stderr, "usage: pm_set_affinity PID -m NODE | PID -c CORE | PID -p CPU | PID ADAPTER | NODE -s CPU\n");
  return 2;
}

// A decimal number of 0 or more, the whole text.
bool whole_number(const char *text, long limit, long *out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > limit) return false;
  *out = v;
  return true;
}

// Reads a CPU list file ("0-3,8,10-11"); false when it cannot be read or
// parsed.
bool read_cpu_list(const std::string &path, std::set<long> *cpus) {
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr) return false;
  char line[4096];
  bool ok = fgets(line, sizeof line, fp) != nullptr;
  fclose(fp);
  if (!ok) return false;
  line[strcspn(line, "\n")] = '\0';
  for (char *p = line; *p != '\0';) {
    char *end;
    long lo = strtol(p, &end, 10), hi = lo;
    if (end == p || lo < 0) return false;
    if (*end == '-') {
      p = end + 1;
      hi = strtol(p, &end, 10);
      if (end == p || hi < lo) return false;
    }
    if (hi >= kMaxCpu) return false;
    for (long c = lo; c <= hi; c++) cpus->insert(c);
    p = end;
    if (*p == ',') p++;
    else if (*p != '\0') return false;
  }
  return true;
}

int bind(long pid, const std::set<long> &cpus, const char *what) {
  if (cpus.empty()) {
    fprintf(stderr, "pm_set_affinity: %s has no online CPU\n", what);
    return 1;
  }
  size_t count = static_cast<size_t>(*cpus.rbegin()) + 1;
  cpu_set_t *set = CPU_ALLOC(count);
  size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, set);
  for (long c : cpus) CPU_SET_S(static_cast<size_t>(c), size, set);
  int rc = sched_setaffinity(static_cast<pid_t>(pid), size, set);
  int err = errno;
  CPU_FREE(set);
  if (rc != 0) {
    fprintf(stderr, "pm_set_affinity: cannot bind process %ld to %s: %s\n", pid, what, strerror(err));
    return 1;
  }
  return 0;
}

std::set<long> online_cpus() {
  std::set<long> online;
  if (!read_cpu_list(kOnline, &online)) fprintf(stderr, "pm_set_affinity: cannot read %s\n", kOnline);
  return online;
}

int bind_node(long pid, long node) {
  std::string path = kNodeDir + std::to_string(node) + "/cpulist";
  std::set<long> cpus;
  if (!read_cpu_list(path, &cpus)) {
    fprintf(stderr, "pm_set_affinity: no node %ld (%s cannot be read)\n", node, path.c_str());
    return 1;
  }
  return bind(pid, cpus, ("node " + std::to_string(node)).c_str());
}

int bind_core(long pid, long core) {
  std::set<long> online = online_cpus(), cpus;
  for (long c : {2 * core, 2 * core + 1})
    if (online.count(c)) cpus.insert(c);
  return bind(pid, cpus, ("core " + std::to_string(core)).c_str());
}

int bind_cpu(long pid, long cpu) { return bind(pid, {cpu}, ("CPU " + std::to_string(cpu)).c_str()); }

// The probe: 1 when cpu is online and belongs to node.
int probe(long node, long cpu) {
  std::string path = kNodeDir + std::to_string(node) + "/cpu" + std::to_string(cpu);
  if (access(path.c_str(), F_OK) != 0) return 0;
  return online_cpus().count(cpu) ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  long first, number;
  if (argc == 3) {
    if (!whole_number(argv[1], 0x7fffffffL, &first)) return usage("the process id must be a number");
    if (argv[2][0] == '-' || argv[2][0] == '\0') return usage("an adapter name must not be empty or begin with \"-\"");
    fprintf(stderr, "pm_set_affinity: no switch adapter %s on this node\n", argv[2]);
    return 1;
  }
  if (argc != 4) return usage("wrong number of arguments");
  const char *option = argv[2];
  if (strcmp(option, "-m") != 0 && strcmp(option, "-c") != 0 && strcmp(option, "-p") != 0 &&
      strcmp(option, "-s") != 0)
    return usage("unknown option");
  if (!whole_number(argv[1], strcmp(option, "-s") == 0 ? kMaxCpu : 0x7fffffffL, &first))
    return usage(strcmp(option, "-s") == 0 ? "the node must be a number" : "the process id must be a number");
  if (!whole_number(argv[3], kMaxCpu - 1, &number)) return usage("the node, core or CPU must be a number");
  if (strcmp(option, "-s") == 0) return probe(first, number);
  if (first == 0) return usage("the process id must not be 0");
  if (strcmp(option, "-m") == 0) return bind_node(first, number);
  if (strcmp(option, "-c") == 0) return bind_core(first, number);
  return bind_cpu(first, number);
}
