// Thread placement lists of the CPU:n and CORE:n forms: the thread count,
// the processors of the node, the task's position among the node's tasks
// and one CPU per thread, written as "parthds=N;procs=a,b,..." for the SMP
// run-time and as OMP_NUM_THREADS.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_jobd.h"
#include "pm_jobd_affinity.h"

namespace {

enum class thread_kind { neither, cpu, core };

// A decimal number at text (blanks first allowed); false when none is there.
bool number_at(const char *text, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || errno != 0) return false;
  *out = v;
  return true;
}

int clamp_int(long v) {
  if (v > 1000000) return 1000000;
  if (v < -1000000) return -1000000;
  return static_cast<int>(v);
}

// CPU form: the entries of the CPU directory whose physical_id file starts
// with a number of 0 or more.
int count_logical_cpus(const char *root) {
  std::string dir = affinity_path(root, "/sys/devices/system/cpu/");
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    jobd_log("Cannot open file %s, errno:%d\n", dir.c_str(), errno);
    return 0;
  }
  int count = 0;
  while (struct dirent *e = readdir(d)) {
    if (strstr(e->d_name, "cpu") == nullptr) continue;
    std::string file = dir + e->d_name + "/physical_id";
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      jobd_log("Cannot open file %s, errno:%d\n", file.c_str(), errno);
      continue;
    }
    char line[64] = {};
    ssize_t n = read(fd, line, sizeof line - 1);
    int err = errno;
    close(fd);
    if (n <= 0) {
      jobd_log("Cannot read file %s, errno:%d\n", file.c_str(), n < 0 ? err : 0);
      continue;
    }
    line[strcspn(line, "\n")] = '\0';
    long id;
    if (!number_at(line, &id) || id < 0) continue;
    jobd_log("Logical CPU Id is %d\n", clamp_int(id));
    count++;
  }
  closedir(d);
  return count;
}

// CORE form: the cores the device tree lists.
int count_device_tree_cores(const char *root) {
  std::string dir = affinity_path(root, "/proc/device-tree/cpus");
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    jobd_log("Cannot open file %s, errno:%d\n", dir.c_str(), errno);
    return 0;
  }
  int count = 0;
  while (struct dirent *e = readdir(d))
    if (strstr(e->d_name, "Quandel") != nullptr) count++;
  closedir(d);
  return count;
}

// The thread count the job's settings give; may set OMP_NUM_THREADS and
// keeps the QZSMPOPTS text that new options are appended to.
void thread_count(affinity_threads *r, const char *omp, const char *qz, bool *smpopts_set, std::string *saved) {
  long v;
  if (omp != nullptr) {
    int from_env = number_at(omp, &v) ? clamp_int(v) : 0;
    if (from_env != r->threads)
      jobd_log("OMP_NUM_THREADS value %d does not match MP_TASK_AFFINITY parallel threads %d, using OMP_NUM_THREADS "
               "value.\n",
               from_env, r->threads);
    r->threads = from_env;
    return;
  }
  if (qz != nullptr) {
    *smpopts_set = true;
    *saved = qz;
    const char *word = strstr(qz, "parthds");
    if (word == nullptr) word = strstr(qz, "PARTHDS");
    if (word != nullptr) {
      const char *p = word + strlen("parthds");
      if (*p == '=') p++;
      if (number_at(p, &v)) {
        int from_qz = clamp_int(v);
        if (from_qz != r->threads)
          jobd_log("QZSMPOPTS parthds value %d does not match MP_TASK_AFFINITY parallel threads %d, using QZSMPOPTS "
                   "parthds value.\n",
                   from_qz, r->threads);
        r->threads = from_qz;
      }
    }
  }
  // A count below 1 is no thread count for the run-time: it is left unset.
  if (r->threads >= 1) {
    r->set_omp = true;
    r->omp = std::to_string(r->threads);
    jobd_log("Setting OMP_NUM_THREADS to %s\n", r->omp.c_str());
  }
}

// The task's position among the node's tasks; wrap is the bound past which
// it starts again at 0.
int task_position(const char *common_tasks, int taskid, int cpus, int threads, int wrap) {
  affinity_common c = affinity_parse_common(common_tasks);
  int pos = 0;
  if (!c.alone) {
    jobd_log("Number of other tasks is %d \n", c.others);
    jobd_log("Number of CPUs needed %d, total available %d  \n", (c.others + 1) * threads, cpus);
    for (size_t k = 0; k < c.ids.size(); k++) {
      if (k == 0) {
        pos = c.ids[0] < taskid ? 1 : 0;
        continue;
      }
      if (c.ids[k] < taskid) pos++;
      if (pos > wrap - 1) pos = 0;
    }
    jobd_log("Logical CPU number is %d number of other task %d \n", pos, c.others);
  }
  return pos;
}

}  // namespace

std::string affinity_path(const char *root, const char *path) {
  std::string r = root != nullptr ? root : "/";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + path;
}

affinity_common affinity_parse_common(const char *text) {
  affinity_common c;
  if (text == nullptr) return c;
  long v;
  if (!number_at(text, &v) || v <= 0) return c;
  c.alone = false;
  c.others = clamp_int(v);
  for (const char *p = strchr(text, ':'); p != nullptr; p = strchr(p + 1, ':'))
    if (number_at(p + 1, &v)) c.ids.push_back(clamp_int(v));
  return c;
}

affinity_threads affinity_thread_form(const char *root, const char *value, const char *common_tasks, int taskid,
                                      const char *omp_num_threads, const char *qzsmpopts) {
  affinity_threads r;
  thread_kind kind = thread_kind::neither;
  size_t skip = 0;
  if (value[0] != '\0' && (value[1] == 'P' || value[1] == 'p')) kind = thread_kind::cpu, skip = 4;
  if (value[0] != '\0' && (value[1] == 'O' || value[1] == 'o')) kind = thread_kind::core, skip = 5;
  long v;
  if (kind != thread_kind::neither && strlen(value) >= skip && number_at(value + skip, &v)) r.threads = clamp_int(v);

  bool smpopts_set = false;
  std::string saved;
  thread_count(&r, omp_num_threads, qzsmpopts, &smpopts_set, &saved);

  int cores = 0, cpus = 0;
  if (kind == thread_kind::cpu) cpus = count_logical_cpus(root);
  if (kind == thread_kind::core) {
    cores = count_device_tree_cores(root);
    cpus = 2 * cores;
  }
  // The CPU form names no cores: its position wraps at the CPU count.
  int wrap = kind == thread_kind::core ? cores : cpus;
  int pos = task_position(common_tasks, taskid, cpus, r.threads, wrap);
  jobd_log("Total number of cores is %d \n", cores);
  jobd_log("Logical CPU number is %d for this task %d, common tasks are: %s\n", pos, taskid,
           common_tasks != nullptr ? common_tasks : "");

  // Without processors (none found, or neither form) there is no list.
  if (cpus <= 0 || r.threads <= 0) {
    jobd_log("No processors known for the threads of task %d: no procs list\n", taskid);
    return r;
  }
  long long step = kind == thread_kind::core ? 2 : 1;
  long long index = static_cast<long long>(r.threads) * step * pos;
  jobd_log("Number of CPUs per task is %d, index %d,  for this task %d\n", r.threads, static_cast<int>(index % cpus),
           taskid);
  for (int t = 0; t < r.threads; t++) {
    index %= cpus;
    r.cpus.push_back(static_cast<int>(index));
    index += step;
  }

  std::string opts = "parthds=" + std::to_string(r.threads) + ";procs=";
  for (size_t k = 0; k < r.cpus.size(); k++) opts += (k ? "," : "") + std::to_string(r.cpus[k]);
  r.set_qz = true;
  if (smpopts_set) {
    r.qz = saved + ":" + opts;
    jobd_log("Appending to QZSMPOPTS: %s for task %d \n", r.qz.c_str(), taskid);
  } else {
    r.qz = opts;
  }
  jobd_log("Setting QZSMPOPTS: %s for task %d \n", r.qz.c_str(), taskid);
  return r;
}
