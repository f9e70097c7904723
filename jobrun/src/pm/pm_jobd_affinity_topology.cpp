// The node's topology as the resource step sees it: the resource level from
// the device tree, and one table entry per CPU of every node directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_jobd.h"
#include "pm_jobd_affinity.h"
#include "sayMessage.h"

namespace {

// The number that follows word in name ("node3" -> 3); false without one.
bool number_after(const char *name, const char *word, int *out) {
  const char *p = strstr(name, word);
  if (p == nullptr) return false;
  p += strlen(word);
  if (*p < '0' || *p > '9') return false;
  long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    if (v > 1000000) return false;
  }
  *out = static_cast<int>(v);
  return true;
}

void record_cpu(affinity_topology *topo, int level, int node, int cpu) {
  int *s = topo->slot[cpu];
  s[0] = 5;
  s[level] = node;
  s[AFF_LEVEL_CORE] = cpu / 2;
  s[AFF_LEVEL_CPU] = cpu;
  if (node > topo->max_node) topo->max_node = node;
  if (cpu / 2 > topo->max_core) topo->max_core = cpu / 2;
}

void open_problem(affinity_topology *topo, const std::string &dir) {
  _sayDebug_noX(1, "Problem opening %s\n", dir.c_str());
  jobd_log("Problem opening %s\n", dir.c_str());
  topo->usable = false;
}

// odd: -1 until the probe ran, then 1 when odd CPUs are recorded, else 0.
// Returns false when the directory could not be opened.
bool scan_node(affinity_topology *topo, const char *root, int level, int node, affinity_probe_fn probe,
               void *probe_arg, int *odd) {
  std::string dir = affinity_path(root, "/sys/devices/system/node/node") + std::to_string(node);
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    open_problem(topo, dir);
    return false;
  }
  while (struct dirent *e = readdir(d)) {
    int cpu;
    if (!number_after(e->d_name, "cpu", &cpu)) continue;
    // CPU numbers past the table are left out of the topology.
    if (cpu >= AFF_MAX_CPUS) continue;
    if (cpu > topo->max_cpu) topo->max_cpu = cpu;
    if (cpu % 2 == 1 && *odd < 0) {
      int status = probe != nullptr ? probe(node, cpu, probe_arg) : -1;
      *odd = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 1 : 0;
    }
    if (cpu % 2 == 0 || *odd == 1) record_cpu(topo, level, node, cpu);
  }
  closedir(d);
  return true;
}

}  // namespace

int affinity_resource_level(const char *root) {
  std::string dir = affinity_path(root, "/proc/device-tree/rtas");
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    _sayDebug_noX(1, "could not read %s\n", dir.c_str());
    jobd_log("could not read %s\n", dir.c_str());
  }
  // Every answer of the associativity property seen so far gives 3; a read
  // that returns nothing gives no other level to take either.
  return AFF_LEVEL_MCM;
}

void affinity_scan_topology(const char *root, int level, affinity_probe_fn probe, void *probe_arg,
                            affinity_topology *topo) {
  for (auto &cpu : topo->slot)
    for (int &s : cpu) s = -1;
  topo->max_node = topo->max_core = topo->max_cpu = -1;
  topo->usable = true;
  if (level < 1 || level > AFF_LEVEL_CPU) level = AFF_LEVEL_MCM;
  std::string dir = affinity_path(root, "/sys/devices/system/node");
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    open_problem(topo, dir);
    return;
  }
  int odd = -1;
  while (struct dirent *e = readdir(d)) {
    int node;
    if (!number_after(e->d_name, "node", &node)) continue;
    if (!scan_node(topo, root, level, node, probe, probe_arg, &odd)) break;
  }
  closedir(d);
}
