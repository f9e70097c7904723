// The domain a task binds to: the nodes, cores or CPUs of the scanned
// topology, a list of node numbers or one node number, walked over the
// other tasks of the daemon so that the node's tasks spread over the
// domains; and the adapter name of the ZAD form.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_jobd.h"
#include "pm_jobd_affinity.h"
#include "sayMessage.h"

namespace {

// Free CPUs per domain, walked from start; a walk past the last domain
// goes back to start.
struct domain_walk {
  // Indexed by domain number in domain_form, but by position in the list in list_form, which maps
  // the result back to a node number.
  std::vector<int> free;
  size_t start = 0;

  // With three domains and start 1 the walk goes 1, 2, 1, 2; domains before start are not visited
  // again.
  size_t next(size_t d) const { return d + 1 < free.size() ? d + 1 : start; }
  // The first domain from d on that still has a CPU (d itself when none has).
  size_t with_cpu(size_t d) const {
    // The step count is bounded by the number of domains, so the loop ends even when every count
    // is 0.
    for (size_t n = 0; n < free.size() && free[d] == 0; n++) d = next(d);
    return d;
  }
  size_t take(size_t d) {
    d = with_cpu(d);
    // The test keeps a count from going below 0 when no domain has a CPU left.
    if (free[d] > 0) free[d]--;
    return d;
  }
  // Every lower task id takes one CPU and moves the walk on; this task takes
  // the CPU of the domain reached at the first higher id.
  size_t member(const affinity_common &c, int taskid) {
    // Example with free = {2, 2}, ids 0, 1, 3 and task 2: id 0 takes from domain 0, id 1 from
    // domain 1, the walk wraps to 0, and id 3 ends it with member 0. With free = {1, 3} domain 0
    // is used up by id 0, so task 2 gets member 1. The ids are used in the order given, so a lower
    // id listed after a higher one is not counted.
    size_t d = with_cpu(start);
    if (c.alone) return d;
    for (int id : c.ids) {
      if (id < taskid) {
        d = next(take(d));
      } else if (id > taskid) {
        return take(d);
      }
    }
    // Reached when no listed id is higher, so this task comes last in the walk.
    return with_cpu(d);
  }
  long long total() const {
    long long t = 0;
    for (int f : free) t += f;
    return t;
  }
};

void critical(const char *why) { jobd_log("%s", why); }

// Reads one list entry: it ends at a comma or the end of the text, and blanks around the number
// are accepted. "2,3" gives 2, while "2x" and an empty entry are refused.
bool parse_number(const char *text, int *out) {
  char *end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  long v = strtol(text, &end, 10);
  while (end != nullptr && *end == ' ') end++;
  if (end == text || errno != 0 || (end != nullptr && *end != '\0' && *end != ',') || v < -1000000 || v > 1000000)
    return false;
  *out = static_cast<int>(v);
  return true;
}

int cpus_of_node(const affinity_topology *topo, int level, int node) {
  int n = 0;
  // A slot belongs to a recorded CPU only when its first element is above 0. The level is itself
  // the column index, so 3, 4 and 5 pick node, core and CPU.
  for (const auto &cpu : topo->slot)
    if (cpu[0] > 0 && cpu[level] == node) n++;
  return n;
}

int node_count_logged(const affinity_topology *topo, int level, int node) {
  int n = cpus_of_node(topo, level, node);
  if (n == 0) {
    _sayDebug_noX(1, "MCM %d not available, errno:%d", node, errno);
    jobd_log("MCM %d not available, errno:%d\n", node, errno);
  } else {
    jobd_log("MCM %d has %d processors\n", node, n);
  }
  return n;
}

void log_walk_inputs(const affinity_common &c, int taskid, const char *common_tasks) {
  if (c.alone) return;
  jobd_log("My task: %d: number of other tasks = %d\n", taskid, c.others);
  jobd_log("MP_COMMON_TASKS: %s \n", common_tasks != nullptr ? common_tasks : "");
}

// MCM, CORE or CPU over the topology.
affinity_binding domain_form(const affinity_topology *topo, int level, int resource_level, const affinity_common &c,
                             const char *common_tasks, int taskid) {
  affinity_binding b;
  // The highest domain number of the level; -1 when the scan recorded none.
  int top = level == resource_level ? topo->max_node : (level == AFF_LEVEL_CORE ? topo->max_core : topo->max_cpu);
  domain_walk w;
  // One entry per number from 0 to top, so gaps in the numbering become domains with 0 CPUs that
  // the walk steps over. A top of -1 leaves the list empty, and the total check below then refuses
  // the binding.
  w.free.assign(top >= 0 ? static_cast<size_t>(top) + 1 : 0, 0);
  for (const auto &cpu : topo->slot)
    if (cpu[0] > 0 && cpu[level] >= 0 && cpu[level] <= top) w.free[static_cast<size_t>(cpu[level])]++;
  bool found = false;
  for (size_t d = 0; d < w.free.size(); d++) {
    // The walk starts, and later wraps, at the first domain that has a CPU: counts {0, 4, 4} give
    // start 1.
    if (!found && w.free[d] > 0) w.start = d, found = true;
    if (level == resource_level || level == AFF_LEVEL_CORE)
      jobd_log("%s %d has %d processors\n", level == resource_level ? "MCM" : "CORE", static_cast<int>(d), w.free[d]);
  }
  // The other tasks and this one need a CPU each: 3 others need a total of at least 4. The check
  // must come before member(), which relies on some domain having a CPU.
  if (w.total() < static_cast<long long>(c.others) + 1) {
    jobd_log("task count %d exceeds total # of available cpus %d\n", c.others + 1, static_cast<int>(w.total()));
    critical("task affinity will not be used\n");
    // bind is still false here, which makes the caller report the critical failure and not run the
    // program.
    return b;
  }
  log_walk_inputs(c, taskid, common_tasks);
  b.bind = true;
  b.level = level;
  // The index is the domain number itself, so no mapping is needed.
  b.member = static_cast<int>(w.member(c, taskid));
  return b;
}

// A comma-separated list of node numbers.
affinity_binding list_form(const affinity_topology *topo, int resource_level, const char *value,
                           const affinity_common &c, const char *common_tasks, int taskid) {
  affinity_binding b;
  _sayDebug_noX(1, "MCM list: %s ", value);
  jobd_log("MCM list: %s \n", value);
  std::vector<int> nodes;
  domain_walk w;
  // Each pass starts just after a comma. A trailing comma, as in "0,1,", leaves an empty entry,
  // which refuses the whole list.
  for (const char *p = value; p != nullptr; p = strchr(p, ',') ? strchr(p, ',') + 1 : nullptr) {
    int node;
    if (!parse_number(p, &node)) {
      jobd_log("MCM list entry not a number: %s\n", p);
      return b;
    }
    // nodes and w.free grow together, so an index from the walk is valid in both. A node without
    // CPUs stays in the list with a count of 0 and is passed over.
    nodes.push_back(node);
    w.free.push_back(node_count_logged(topo, resource_level, node));
  }
  if (w.total() < static_cast<long long>(c.others) + 1) {
    jobd_log("task count %d exceeds total # of available cpus %d: ", c.others + 1, static_cast<int>(w.total()));
    critical("task affinity will not be used\n");
    return b;
  }
  log_walk_inputs(c, taskid, common_tasks);
  b.bind = true;
  b.level = resource_level;
  // member() gives a position, not a node: for "2,0" position 0 is node 2.
  b.member = nodes[w.member(c, taskid)];
  return b;
}

}  // namespace

affinity_binding affinity_domain_member(const affinity_topology *topo, int resource_level, const char *value,
                                        const char *common_tasks, int taskid) {
  affinity_binding b;
  // An incomplete scan would give wrong counts, so nothing is bound.
  if (!topo->usable) return b;
  affinity_common c = affinity_parse_common(common_tasks);
  char first = value[0], second = first != '\0' ? value[1] : '\0';
  if (first == 'M' || first == 'm') return domain_form(topo, resource_level, resource_level, c, common_tasks, taskid);
  // The second letter is tested before the plain "C" case below, which would otherwise take CORE
  // for CPU.
  if ((first == 'C' || first == 'c') && (second == 'O' || second == 'o'))
    return domain_form(topo, AFF_LEVEL_CORE, resource_level, c, common_tasks, taskid);
  if (first == 'C' || first == 'c') return domain_form(topo, AFF_LEVEL_CPU, resource_level, c, common_tasks, taskid);
  if (strchr(value, ',') != nullptr) return list_form(topo, resource_level, value, c, common_tasks, taskid);
  int node;
  if (!parse_number(value, &node)) {
    jobd_log("MP_TASK_AFFINITY value not known: %s\n", value);
    return b;
  }
  jobd_log("MCM %d to be assigned for all tasks. \n", node);
  // Called for its log line only; the count does not change the binding, and no walk is made
  // because all tasks share this node.
  node_count_logged(topo, resource_level, node);
  b.bind = true;
  b.level = resource_level;
  b.member = node;
  return b;
}

bool affinity_adapter_name(const char *mpi_network, std::string *name) {
  const char *ip = "adapter(ZAD) Affinity is not possible under IP. Job will run without adapter affinity.\n";
  if (mpi_network == nullptr) {
    _sayDebug_noX(1, "MP_MPI_NETWORK string invalid, continuing without affinity support\n");
    jobd_log("No valid device name found in network string -- was: <%s>\n", "");
    jobd_log("%s", ip);
    return false;
  }
  const char *comma = strchr(mpi_network, ',');
  // The device is the text between the first comma and the next colon, or the rest when there is
  // no colon. Without a comma it is empty and fails the test that follows.
  std::string device = comma != nullptr ? std::string(comma + 1, strcspn(comma + 1, ":")) : std::string();
  if (device.compare(0, 2, "nu") != 0) {
    jobd_log("No valid device name found in network string -- was: <%s>\n", mpi_network);
    jobd_log("%s", ip);
    return false;
  }
  *name = "nuvo" + (device.size() > 4 ? device.substr(4) : std::string());
  // The first four characters of the device have been replaced by "nuvo" and the rest kept:
  // "nuab3" becomes "nuvo3", and a device of four characters or fewer gives plain "nuvo".
  jobd_log("using adapter name %s\n", name->c_str());
  return true;
}
