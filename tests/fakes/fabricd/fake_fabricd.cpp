// A network-services library for tests, with the seven entry points the
// daemon binds (declared in pm_jobd_fabricd_api.h).  It lives in one test
// directory fixed when the tree is configured (FAKE_FABRICD_DIR), never
// named by a job's environment, since it runs inside the root daemon:
//
//   control      what the calls answer, one rule a line ("#" comments):
//                  busy CALL N [NODE]   the first N calls of CALL in a
//                                       process answer 22 (N -1: every one)
//                  fail CALL RC [NODE]  then CALL answers RC
//                  netid NODE VALUE     the network id of both layers on NODE
//                  device R NAME        the device name of reservation R (0
//                                       the first of a process, 1 the second);
//                                       a name of 32 bytes or more fills the
//                                       record's 32 bytes without a NUL
//                CALL is the entry point's name without "fabricd_api_"; a
//                rule with NODE holds on that node only.
//   calls.log    one line per call: "pid=P node=N CALL arguments rc=RC";
//                load_wtab lines carry the whole table in hex
//   pairs.K.N    the windows of job key K that node N loaded: "task window
//                device" lines, read by fabricd_api_get_pair_info
//
// The node number is the last part of the daemon's local address 127.0.2.x
// (descriptor 0 of the daemon is its connection); elsewhere it is 0.  Node
// n's window for slot s of the task at index i of reservation r is
// (n % 64) x 1000 + r x 500 + (s x tasks + i) % 500, so every node and task
// has windows of its own.  Devices are "fab0" and "fab1" by reservation, the
// network ids 4294967303 (first reservation) and 4294967304 (second).  The
// adapter type is 1 for "vrax", 2 for "zefa" and 3 otherwise; device number
// n has the device type "DEV<n>".  libfabricd_partial.so is the same
// library without fabricd_api_get_pair_info.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <type_traits>
#include <vector>

#include "pm_jobd_fabricd_api.h"

namespace {

const std::string dir = FAKE_FABRICD_DIR;

struct rule {
  std::string call;
  long value;
  int node;  // -1: every node
};

struct control_t {
  bool read = false;
  std::vector<rule> busy, fail;
  std::map<int, long long> netid;
  std::map<int, std::string> device;
} control;

std::map<std::string, long> calls;  // calls per entry point in this process
int reservations = 0;
int open_handle = -1;
int node_cache = -1;
std::vector<std::string> loaded;  // "task window device" lines of this process

int node_number() {
  if (node_cache >= 0) return node_cache;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(0, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
  const unsigned char *b = nullptr;
  if (a.ss_family == AF_INET) {
    b = reinterpret_cast<const unsigned char *>(&reinterpret_cast<sockaddr_in *>(&a)->sin_addr);
  } else if (a.ss_family == AF_INET6) {
    const in6_addr *a6 = &reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) b = a6->s6_addr + 12;
  }
  node_cache = b != nullptr && b[0] == 127 && b[1] == 0 && b[2] == 2 ? b[3] : 0;
  return node_cache;
}

void read_control() {
  if (control.read) return;
  control.read = true;
  FILE *f = fopen((dir + "/control").c_str(), "re");
  if (f == nullptr) return;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    char word[32], name[256];
    long a = 0;
    long long v = 0;
    int node = -1;
    if (line[0] == '#') continue;
    if (sscanf(line, "%31s", word) != 1) continue;
    if ((strcmp(word, "busy") == 0 || strcmp(word, "fail") == 0) &&
        sscanf(line, "%*s %255s %ld %d", name, &a, &node) >= 2) {
      (word[0] == 'b' ? control.busy : control.fail).push_back({name, a, node});
    } else if (strcmp(word, "netid") == 0 && sscanf(line, "%*s %d %lld", &node, &v) == 2) {
      control.netid[node] = v;
    } else if (strcmp(word, "device") == 0 && sscanf(line, "%*s %ld %255s", &a, name) == 2) {
      control.device[static_cast<int>(a)] = name;
    }
  }
  fclose(f);
}

const rule *find(const std::vector<rule> &rules, const char *call) {
  for (const rule &r : rules)
    if (r.call == call && (r.node < 0 || r.node == node_number())) return &r;
  return nullptr;
}

// The scripted answer of this call, 0 when it is to do its work.
int scripted(const char *call) {
  read_control();
  long n = ++calls[call];
  if (const rule *b = find(control.busy, call); b != nullptr && (b->value < 0 || n <= b->value))
    return FABRICD_TRY_AGAIN;
  if (const rule *f = find(control.fail, call)) return static_cast<int>(f->value);
  return 0;
}

void log_line(const std::string &text) {
  int fd = open((dir + "/calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = "pid=" + std::to_string(getpid()) + " node=" + std::to_string(node_number()) + " " + text + "\n";
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

int logged(int rc, const std::string &text) {
  log_line(text + " rc=" + std::to_string(rc));
  return rc;
}

std::string hex(const void *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

std::string device_of(int r) {
  auto it = control.device.find(r);
  return it != control.device.end() ? it->second : "fab" + std::to_string(r);
}

long long netid_of(int r) {
  auto it = control.netid.find(node_number());
  return it != control.netid.end() ? it->second : 4294967303LL + r;
}

// Keeps what this node loaded for the pair information of a later call.
void remember_table(const unsigned char *table) {
  int ntasks = fabricd_get<uint16_t>(table, 0);
  int key = fabricd_get<uint16_t>(table, 2);
  for (int k = 0; k < ntasks; k++) {
    const unsigned char *e = table + FABRICD_WTAB_HEADER_SIZE + k * FABRICD_WTAB_ENTRY_SIZE;
    char dev[FABRICD_WTAB_DEVICE_MAX + 1] = {};
    memcpy(dev, e + FABRICD_WTAB_ENTRY_DEVICE, FABRICD_WTAB_DEVICE_MAX);
    loaded.push_back(std::to_string(fabricd_get<uint16_t>(e, 0)) + " " + std::to_string(fabricd_get<uint16_t>(e, 2)) +
                     " " + dev);
  }
  std::string path = dir + "/pairs." + std::to_string(key) + "." + std::to_string(node_number());
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  FILE *f = fopen(tmp.c_str(), "we");
  if (f == nullptr) return;
  for (const std::string &l : loaded) fprintf(f, "%s\n", l.c_str());
  fclose(f);
  rename(tmp.c_str(), path.c_str());
}

// The windows of job key key that some node loaded: per task id, in order.
[[maybe_unused]] std::map<int, std::vector<std::pair<int, std::string>>> pairs_of(int key) {
  std::map<int, std::vector<std::pair<int, std::string>>> pairs;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return pairs;
  std::string prefix = "pairs." + std::to_string(key) + ".";
  std::vector<std::string> files;
  while (dirent *e = readdir(d))
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 && strstr(e->d_name, ".tmp") == nullptr)
      files.push_back(e->d_name);
  closedir(d);
  if (files.empty()) return pairs;
  // One node's file holds every task of the job.
  FILE *f = fopen((dir + "/" + files.front()).c_str(), "re");
  if (f == nullptr) return pairs;
  int task = 0, window = 0;
  char dev[128];
  while (fscanf(f, "%d %d %127s", &task, &window, dev) == 3) pairs[task].push_back({window, dev});
  fclose(f);
  return pairs;
}

}  // namespace

extern "C" {

int fabricd_api_open(int *handle, int flags) {
  int rc = scripted("open");
  if (rc == 0) *handle = open_handle = 1000 + node_number();
  char text[64];
  snprintf(text, sizeof text, "open flags=0x%x handle=%d", static_cast<unsigned>(flags), rc == 0 ? *handle : -1);
  return logged(rc, text);
}

int fabricd_api_get_adapter_type(const char *device_type, unsigned short *adapter_type) {
  int rc = scripted("get_adapter_type");
  const char *t = device_type != nullptr ? device_type : "";
  if (rc == 0) *adapter_type = strcasecmp(t, "vrax") == 0 ? 1 : strcasecmp(t, "zefa") == 0 ? 2 : 3;
  return logged(rc, std::string("get_adapter_type devtype=") + t);
}

int fabricd_api_get_devtype(unsigned short adapter_type, char *device_type) {
  int rc = scripted("get_devtype");
  if (rc == 0) snprintf(device_type, FABRICD_DEVTYPE_SIZE, "DEV%d", adapter_type);
  return logged(rc, "get_devtype number=" + std::to_string(adapter_type));
}

int fabricd_api_reserve_any_window(int handle, unsigned short adapter_type, int uid, unsigned short job_key,
                                   unsigned short ntasks, unsigned char windows_per_task, void *wininfo,
                                   unsigned short *windows) {
  int rc = scripted("reserve_any_window");
  if (rc == 0 && handle != open_handle) rc = 9;
  std::string list;
  if (rc == 0) {
    int r = reservations++;
    int node = node_number();
    unsigned char *info = static_cast<unsigned char *>(wininfo);
    fabricd_put<int32_t>(info, FABRICD_WININFO_NODE, node);
    std::string dev = device_of(r);
    memset(info + FABRICD_WININFO_DEVICE, 0, FABRICD_WININFO_DEVICE_SIZE);
    memcpy(info + FABRICD_WININFO_DEVICE, dev.data(),
           dev.size() < FABRICD_WININFO_DEVICE_SIZE ? dev.size() : FABRICD_WININFO_DEVICE_SIZE);
    fabricd_put<int64_t>(info, FABRICD_WININFO_NETID, netid_of(r));
    int n = windows_per_task * ntasks;
    for (int k = 0; k < n; k++) {
      windows[k] = static_cast<unsigned short>((node % 64) * 1000 + r * 500 + k % 500);
      list += (k ? "," : "") + std::to_string(windows[k]);
    }
  }
  return logged(rc, "reserve_any_window handle=" + std::to_string(handle) + " type=" + std::to_string(adapter_type) +
                        " uid=" + std::to_string(uid) + " key=" + std::to_string(job_key) + " ntasks=" +
                        std::to_string(ntasks) + " per_task=" + std::to_string(windows_per_task) + " windows=" + list);
}

int fabricd_api_load_wtab(int handle, const char *device, unsigned short adapter_type, int a, int b, void *table) {
  int rc = scripted("load_wtab");
  if (rc == 0 && handle != open_handle) rc = 9;
  const unsigned char *t = static_cast<const unsigned char *>(table);
  size_t bytes = static_cast<size_t>(fabricd_wtab_bytes(fabricd_get<uint16_t>(t, 0)));
  if (rc == 0) remember_table(t);
  return logged(rc, "load_wtab handle=" + std::to_string(handle) + " device=" + (device ? device : "") + " type=" +
                        std::to_string(adapter_type) + " args=" + std::to_string(a) + "," + std::to_string(b) +
                        " table=" + hex(t, bytes));
}

int fabricd_api_close(int handle) {
  int rc = scripted("close");
  if (rc == 0 && handle != open_handle) rc = 9;
  if (rc == 0) open_handle = -1;
  return logged(rc, "close handle=" + std::to_string(handle));
}

#ifndef FAKE_FABRICD_PARTIAL
int fabricd_api_get_pair_info(int handle, unsigned short job_key, int ntasks, const unsigned short *tasks,
                              void *pairs) {
  int rc = scripted("get_pair_info");
  if (rc == 0 && handle != open_handle) rc = 9;
  std::string list;
  if (rc == 0) {
    auto known = pairs_of(job_key);
    unsigned char *out = static_cast<unsigned char *>(pairs);
    for (int i = 0; i < ntasks; i++) {
      unsigned char *rec = out + static_cast<size_t>(i) * FABRICD_PAIR_RECORD_SIZE;
      memset(rec, 0, FABRICD_PAIR_RECORD_SIZE);
      const auto &mine = known[tasks[i]];
      int n = mine.size() < FABRICD_PAIR_MAX ? static_cast<int>(mine.size()) : FABRICD_PAIR_MAX;
      fabricd_put<uint16_t>(rec, 0, tasks[i]);
      fabricd_put<uint16_t>(rec, 2, static_cast<uint16_t>(n));
      for (int p = 0; p < n; p++) {
        unsigned char *pair = rec + FABRICD_PAIR_FIRST + p * FABRICD_PAIR_SIZE;
        fabricd_put<uint16_t>(pair, 0, static_cast<uint16_t>(mine[p].first));
        snprintf(reinterpret_cast<char *>(pair + 2), FABRICD_PAIR_DEVICE_SIZE, "%s", mine[p].second.c_str());
      }
      list += (i ? "," : "") + std::to_string(tasks[i]) + ":" + std::to_string(n);
    }
  }
  return logged(rc, "get_pair_info handle=" + std::to_string(handle) + " key=" + std::to_string(job_key) +
                        " tasks=" + list);
}
#endif

}  // extern "C"

// The entry points have exactly the types the daemon calls them with.
static_assert(std::is_same_v<decltype(fabricd_api_open), fabricd_open_fn>);
static_assert(std::is_same_v<decltype(fabricd_api_get_adapter_type), fabricd_get_adapter_type_fn>);
static_assert(std::is_same_v<decltype(fabricd_api_get_devtype), fabricd_get_devtype_fn>);
static_assert(std::is_same_v<decltype(fabricd_api_reserve_any_window), fabricd_reserve_any_window_fn>);
static_assert(std::is_same_v<decltype(fabricd_api_load_wtab), fabricd_load_wtab_fn>);
static_assert(std::is_same_v<decltype(fabricd_api_close), fabricd_close_fn>);
#ifndef FAKE_FABRICD_PARTIAL
static_assert(std::is_same_v<decltype(fabricd_api_get_pair_info), fabricd_get_pair_info_fn>);
#endif
