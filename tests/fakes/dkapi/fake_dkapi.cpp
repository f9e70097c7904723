// Test replacement of the batch scheduler's API library (libdkapi.so): every
// entry point of the programs' table, over a small scheduler model read
// from an allocation description.  It runs only in the user's own processes
// (jobrun, and jobd when the scheduler started it as the user).
//
// DKFAKE_ALLOCATION names the description; DKFAKE_LOG a file every call is
// appended to ("PID NAME ARGS"), the job text whole.  Description lines:
//   version TEXT | none          dk_version's answer (default 340)
//   host NAME ADDRESS T[,T...]   a node, its address and its task numbers
//   state S [S...]               the step states, one per query (the last stays)
//   result NAME R [R...]         scripted results of entry point NAME, one per
//                                call (dk_get_data:ITEM for one data item);
//                                for the spawn calls 0 means "do the spawn"
//   env NAME=VALUE               a variable given to the programs it starts
//   class TEXT, account TEXT, reason TEXT, stepid TEXT, rset TEXT
//   jobkey N                     the switch table's job key
//   adapter PROTOCOL MODE DEVICE TYPE WINDOW   an adapter usage of every task
//   ckpt JOBID VIP NETMASK PHYSNET DIR         the step's checkpoint data
//
// Spawn-and-connect does what a scheduler does: it listens on the node's
// address, starts a process that accepts one connection (the caller's own,
// checked by its address and port) onto descriptors 0-2, sets the
// description's variables and executes the program, then connects and
// returns the descriptor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "pm_dkapi.h"

#ifdef DKFAKE_HIDE_dk_get_job_info
// A hidden symbol is not exported, so a lookup by name in the built library fails. This gives a
// variant of the library that lacks the entry point, while the code still compiles.
#define VIS_GET_JOB_INFO __attribute__((visibility("hidden")))
#else
#define VIS_GET_JOB_INFO
#endif
#ifdef DKFAKE_HIDE_dk_task_inst_pid_update
#define VIS_PID_UPDATE __attribute__((visibility("hidden")))
#else
#define VIS_PID_UPDATE
#endif

namespace {

// Tells dk_get_data which table of items applies to a handle.
enum Kind { MGMT, JOB, STEP, NODE, TASK, INST, USAGE, SWITCH, MACHINE };

// What a dk_obj handle points to. It holds positions in the model and no data, so each query reads
// the model afresh. A task and its instance share the same index, which is a position in the
// node's task list and not the task number.
struct Obj {
  Kind kind;
  int index;  // node, task or usage position
  int node;   // for a task or instance: its node
};

struct Host {
  std::string name, addr;
  std::vector<int> tasks;
};

struct Usage {
  std::string protocol, mode, device;
  int type = 0, window = 0;
};

// The whole scheduler state of this process. The initial values are the answers given without a
// description; load replaces the complete object, so cursors and scripted results start over with
// it.
struct Model {
  bool loaded = false;
  std::string version = "340";
  bool no_version = false;
  std::vector<Host> hosts;
  // Must hold at least one number, because step_data reads the front without a test.
  std::deque<int> states{3};
  std::map<std::string, std::deque<int>> results;
  std::vector<std::string> env;
  std::map<std::string, std::string> texts{{"class", "interactive"}, {"account", ""}, {"reason", "no resources"},
                                           {"stepid", "fake.1.0"}, {"rset", "none"}};
  // A negative key means that the step has no switch table.
  int jobkey = -1;
  std::vector<Usage> usages;
  bool ckpt = false;
  int ckpt_jobid = 0;
  std::string vip, netmask, physnet, ckptdir;
  int node_cursor = 0;
  // Position of each walk: task_cursor by node, inst_cursor by node and task combined. An absent
  // entry starts at 0.
  std::map<int, int> task_cursor, inst_cursor;
};

Model model;
// These exist once, so their addresses serve as the handles and no allocation is needed.
Obj mgmt{MGMT, 0, 0}, job{JOB, 0, 0}, step{STEP, 0, 0}, switch_table{SWITCH, 0, 0};
// Appending to a deque does not move its elements, which a vector would do, so handles given out
// earlier stay valid. Nothing is removed; each step of a walk adds an object.
std::deque<Obj> objects;  // nodes, tasks, instances, usages, machines (stable addresses)

Obj *make(Kind k, int index, int node) {
  objects.push_back(Obj{k, index, node});
  return &objects.back();
}

// The format attribute lets the compiler check the arguments against the format string.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...) {
  const char *path = getenv("DKFAKE_LOG");
  if (path == nullptr) return;
  // Longer text is cut to 8191 characters by vsnprintf, which bounds the job text that
  // dk_parse_string can log.
  char body[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(body, sizeof body, fmt, ap);
  va_end(ap);
  std::string line = std::to_string(getpid()) + " " + body + "\n";
  // The file is opened anew for each call and appended to with a single write, so several
  // processes can share one log without overwriting each other's lines.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

// "0,2,5" gives 0, 2, 5. Order is kept, an empty list gives no tasks, and a word that is not a
// number counts as 0.
std::vector<int> numbers(const std::string &list) {
  std::vector<int> out;
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(atoi(item.c_str()));
  return out;
}

// Reads the description (again when DKFAKE_ALLOCATION names another file).
void load() {
  static std::string loaded_path;
  const char *path = getenv("DKFAKE_ALLOCATION");
  // An unset variable is treated like an empty path, so it is remembered too. The file is read
  // once per path; later edits to the same file are not seen.
  if (model.loaded && loaded_path == (path != nullptr ? path : "")) return;
  model = Model();
  model.loaded = true;
  loaded_path = path != nullptr ? path : "";
  // Without a description the defaults stand: no nodes, state 3 and no switch table.
  if (path == nullptr) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    if (!(ls >> key) || key[0] == '#') continue;
    std::string rest;
    // Takes the rest of the line with its inner blanks, so "reason no free node" keeps all three
    // words. The blanks after the keyword are skipped.
    std::getline(ls >> std::ws, rest);
    std::istringstream rs(rest);
    if (key == "version") {
      // The word "none" makes dk_version return a null pointer instead of a text.
      model.no_version = rest == "none";
      model.version = rest;
    } else if (key == "host") {
      Host h;
      std::string tasks;
      rs >> h.name >> h.addr >> tasks;
      h.tasks = numbers(tasks);
      model.hosts.push_back(h);
    } else if (key == "state") {
      // The first state line must drop the default, or that would be answered before the listed
      // states. A later state line replaces an earlier one.
      model.states.clear();
      for (int s; rs >> s;) model.states.push_back(s);
    } else if (key == "result") {
      std::string name;
      rs >> name;
      // Results are appended, so several lines for the same name continue one queue.
      for (int r; rs >> r;) model.results[name].push_back(r);
    } else if (key == "env") {
      model.env.push_back(rest);
    } else if (key == "jobkey") {
      model.jobkey = atoi(rest.c_str());
    } else if (key == "adapter") {
      Usage u;
      rs >> u.protocol >> u.mode >> u.device >> u.type >> u.window;
      model.usages.push_back(u);
    } else if (key == "ckpt") {
      model.ckpt = true;
      rs >> model.ckpt_jobid >> model.vip >> model.netmask >> model.physnet >> model.ckptdir;
    } else {
      // Every other keyword is stored as a text, which covers class, account, reason, stepid and
      // rset. An unknown keyword is stored as well, without a message.
      model.texts[key] = rest;
    }
  }
}

// The next scripted result of name, or fallback.
int scripted(const std::string &name, int fallback) {
  // Loads first, so an entry point can be scripted even if it is the first one called. With
  // "result dk_request 1 0" the first call gets 1, the second 0, and later calls the fallback.
  load();
  auto it = model.results.find(name);
  if (it == model.results.end() || it->second.empty()) return fallback;
  int r = it->second.front();
  it->second.pop_front();
  return r;
}

int total_tasks() {
  int n = 0;
  for (const Host &h : model.hosts) n += static_cast<int>(h.tasks.size());
  return n;
}

const Host *host_named(const char *name) {
  for (const Host &h : model.hosts)
    if (name != nullptr && h.name == name) return &h;
  return nullptr;
}

// The text is a fresh heap copy, so it outlives a reload of the model. As in the two helpers
// below, the caller's storage must have the type that belongs to the item.
void put_text(void *result, const std::string &text) { *static_cast<const char **>(result) = strdup(text.c_str()); }
void put_int(void *result, int v) { *static_cast<int *>(result) = v; }
void put_obj(void *result, dk_obj o) { *static_cast<dk_obj *>(result) = o; }

int step_data(int item, void *result) {
  switch (item) {
    case DK_STEP_TASK_INSTANCES: put_int(result, total_tasks()); return 0;
    case DK_STEP_ID: put_text(result, model.texts["stepid"]); return 0;
    case DK_STEP_CLASS: put_text(result, model.texts["class"]); return 0;
    case DK_STEP_REASON: put_text(result, model.texts["reason"]); return 0;
    case DK_STEP_RSET_NAME: put_text(result, model.texts["rset"]); return 0;
    case DK_STEP_STATE: {
      // Each query uses up one state until one is left. With "state 2 2 4" the answers are 2, 2,
      // 4, 4 and so on.
      int s = model.states.front();
      if (model.states.size() > 1) model.states.pop_front();
      put_int(result, s);
      return 0;
    }
    case DK_STEP_CHECKPOINT: case DK_STEP_536: case DK_STEP_BULK_XFER: case DK_STEP_RCXT_BLOCKS:
      put_int(result, 0);
      return 0;
    // No switch table is a successful answer with a null object, not an error.
    case DK_STEP_SWITCH_TABLE: put_obj(result, model.jobkey >= 0 ? &switch_table : nullptr); return 0;
    case DK_STEP_CKPT_JOBID: put_int(result, model.ckpt_jobid); return 0;
    case DK_STEP_CKPT_HOME_VADDR: put_text(result, model.vip); return 0;
    case DK_STEP_CKPT_NETMASK: put_text(result, model.netmask); return 0;
    case DK_STEP_CKPT_PHYSNET: put_text(result, model.physnet); return 0;
    case DK_STEP_CKPT_DIR: put_text(result, model.ckptdir); return 0;
    case DK_STEP_NODE_COUNT: put_int(result, static_cast<int>(model.hosts.size())); return 0;
    // The first-node item rewinds the cursor and then acts as the next-node item. There is one
    // cursor for the step, so starting a second walk restarts the first.
    case DK_STEP_FIRST_NODE: model.node_cursor = 0; [[fallthrough]];
    case DK_STEP_NEXT_NODE:
      // The end of the walk is reported as -1 and leaves *result untouched. A step without nodes
      // ends at once.
      if (model.node_cursor >= static_cast<int>(model.hosts.size())) return -1;
      put_obj(result, make(NODE, model.node_cursor, model.node_cursor));
      ++model.node_cursor;
      return 0;
    default: return -1;
  }
}

int node_data(const Obj &o, int item, void *result) {
  const Host &h = model.hosts[static_cast<size_t>(o.node)];
  // Each node has its own cursor, so walks over the tasks of different nodes do not disturb each
  // other.
  int &cur = model.task_cursor[o.node];
  switch (item) {
    case DK_NODE_TASK_COUNT: put_int(result, static_cast<int>(h.tasks.size())); return 0;
    case DK_NODE_FIRST_TASK: cur = 0; [[fallthrough]];
    case DK_NODE_NEXT_TASK:
      if (cur >= static_cast<int>(h.tasks.size())) return -1;
      // The handle gets the position before the increment; the task number is looked up later,
      // when the instance is asked for it.
      put_obj(result, make(TASK, cur++, o.node));
      return 0;
    default: return -1;
  }
}

int instance_data(const Obj &o, int item, void *result) {
  const Host &h = model.hosts[static_cast<size_t>(o.node)];
  switch (item) {
    // Turns the position into the number from the description: on a node with tasks 4,6 the
    // instance with index 1 answers 6.
    case DK_INST_TASK_NUMBER: put_int(result, h.tasks[static_cast<size_t>(o.index)]); return 0;
    case DK_INST_MACHINE: put_obj(result, make(MACHINE, o.node, o.node)); return 0;
    case DK_INST_MACHINE_NAME: put_text(result, h.name); return 0;
    case DK_INST_ADDRESS: case DK_INST_VADDR: put_text(result, h.addr); return 0;
    case DK_INST_ADAPTER_COUNT: put_int(result, static_cast<int>(model.usages.size())); return 0;
    // Node and task position form one key: node 2, position 3 is 200003. Keys stay distinct while
    // a node has fewer than 100000 tasks.
    case DK_INST_FIRST_USAGE: model.inst_cursor[o.node * 100000 + o.index] = 0; [[fallthrough]];
    case DK_INST_NEXT_USAGE: {
      int &cur = model.inst_cursor[o.node * 100000 + o.index];
      if (cur >= static_cast<int>(model.usages.size())) return -1;
      // The usage handle carries the node as well, because usage_data needs it for the address.
      put_obj(result, make(USAGE, cur++, o.node));
      return 0;
    }
    default: return -1;
  }
}

int usage_data(const Obj &o, int item, void *result) {
  // Every instance walks the same list of usages; the one value that differs between nodes is the
  // address, taken from the node below.
  const Usage &u = model.usages[static_cast<size_t>(o.index)];
  switch (item) {
    case DK_USAGE_PROTOCOL: put_text(result, u.protocol); return 0;
    case DK_USAGE_MODE: put_text(result, u.mode); return 0;
    case DK_USAGE_ADDRESS: put_text(result, model.hosts[static_cast<size_t>(o.node)].addr); return 0;
    case DK_USAGE_DEVICE: put_text(result, u.device); return 0;
    case DK_USAGE_WINDOW: put_int(result, u.window); return 0;
    case DK_USAGE_DEVICE_TYPE: put_int(result, u.type); return 0;
    case DK_USAGE_RCXT_BLOCKS: put_int(result, 0); return 0;
    // This item is 64 bits wide; put_int would leave half of the caller's variable unset.
    case DK_USAGE_NETWORK_ID: *static_cast<int64_t *>(result) = 0; return 0;
    default: return -1;
  }
}

// Starts program on the node with address addr, connected to the returned
// descriptor; negative on failure.
int spawn(const char *addr, const char *program) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Accepts dotted IPv4 text alone. A name or an empty string fails with -5 before any socket
  // exists, which is why dk_spawn_connect_ext goes through address_of first.
  if (addr == nullptr || inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return -5;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof sa;
  // The port is still 0 here, so the kernel picks a free one, and getsockname writes it back into
  // sa for the connect further down.
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    if (lfd >= 0) close(lfd);
    return -5;
  }
  // The caller's end is bound first: the started side accepts only it, not
  // whoever else connects to the port first.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Same address as the listener, with port 0 for a free port of its own. The port must be known
  // before the fork, because the child compares against its copy of me.
  sockaddr_in me = sa;
  me.sin_port = 0;
  socklen_t melen = sizeof me;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&me), &melen) != 0) {
    if (fd >= 0) close(fd);
    close(lfd);
    return -5;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The started program belongs to the scheduler, not to the caller.
    if (fork() != 0) _exit(0);
    // A new session takes the program out of the caller's process group and away from its
    // terminal, so signals sent to that group do not reach it.
    setsid();
    int c;
    for (;;) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      c = accept(lfd, reinterpret_cast<sockaddr *>(&peer), &plen);
      if (c < 0) _exit(127);
      // Both sides are in network order, so they compare without conversion. Any other connection
      // is closed and the wait goes on.
      if (peer.sin_port == me.sin_port && peer.sin_addr.s_addr == me.sin_addr.s_addr) break;
      close(c);
    }
    // The connection becomes standard input, output and error. The copies made by dup2 do not have
    // close-on-exec set, so they survive the exec.
    for (int fd = 0; fd < 3; ++fd) dup2(c, fd);
    // Closes everything from descriptor 3 up, including the listener and whatever the caller had
    // open without close-on-exec.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    sigset_t none;
    // Blocked and ignored signals are inherited through exec, so the mask is emptied and the
    // actions reset; otherwise the program would start with the caller's settings.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    // putenv keeps the pointer it is given, hence the copy. A variable already inherited from the
    // caller is replaced.
    for (const std::string &e : model.env) putenv(strdup(e.c_str()));
    // The path is used as it stands, without a PATH search, and the program gets no arguments
    // beyond its own name.
    execl(program, program, static_cast<char *>(nullptr));
    _exit(127);
  }
  // Reaps the intermediate child, which exits right after its fork, so this wait is short and the
  // caller is left with no child of its own.
  if (pid > 0) waitpid(pid, nullptr, 0);
  // The listener has been ready since before the fork, so the connection can complete before the
  // other process reaches accept.
  if (pid < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    fd = -1;
  }
  close(lfd);
  if (fd < 0) return -5;
  // The caller decides what its descriptors keep over exec.
  fcntl(fd, F_SETFD, 0);
  return fd;
}

std::string address_of(const char *host) {
  // The description has priority, so invented node names work without being resolvable. Other
  // names go to the resolver, limited to IPv4 because spawn handles nothing else.
  const Host *h = host_named(host);
  if (h != nullptr) return h->addr;
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  // The empty string returned for a missing or unknown host makes spawn answer -5.
  if (host == nullptr || getaddrinfo(host, nullptr, &hints, &res) != 0) return "";
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(res);
  return text;
}

}  // namespace

extern "C" {

int dk_fetch(void *a, int query, void *b) {
  int r = scripted("dk_fetch", DK_FETCH_ANSWER);
  log_line("dk_fetch %s %d %s -> %d", a ? "obj" : "null", query, b ? "obj" : "null", r);
  return r;
}

const char *dk_version(void) {
  load();
  log_line("dk_version -> %s", model.no_version ? "(none)" : model.version.c_str());
  // Points into the model, so the text is valid until another description is loaded.
  return model.no_version ? nullptr : model.version.c_str();
}

int dk_init_job(dk_obj *m) {
  // The handle is set below whatever the result is, so a scripted failure still hands out the
  // object.
  int r = scripted("dk_init_job", 0);
  log_line("dk_init_job -> %d", r);
  *m = &mgmt;
  return r;
}

int dk_get_job(dk_obj m, dk_obj *j) {
  int r = scripted("dk_get_job", 0);
  log_line("dk_get_job %s -> %d", m ? "mgmt" : "null", r);
  *j = &job;
  return r;
}

int dk_get_data(dk_obj obj, int item, void *result) {
  load();
  // Scripted per item, and a result is used up even if the handle is null. A nonzero one is
  // returned at once, with *result left alone; 0 goes on to the normal answer.
  int r = scripted("dk_get_data:" + std::to_string(item), 0);
  if (r != 0 || obj == nullptr) {
    log_line("dk_get_data %d -> %d", item, r != 0 ? r : -1);
    return r != 0 ? r : -1;
  }
  // Every non-null handle must come from this library, since it is read as an Obj without a check.
  const Obj &o = *static_cast<Obj *>(obj);
  switch (o.kind) {
    case MGMT:
      if (item == DK_MGMT_CLASS) put_text(result, model.texts["class"]);
      else if (item == DK_MGMT_ACCOUNT) put_text(result, model.texts["account"]);
      else r = -1;
      break;
    case JOB:
      if (item == DK_JOB_FIRST_STEP) put_obj(result, &step);
      else r = -1;
      break;
    case STEP: r = step_data(item, result); break;
    case SWITCH:
      if (item == DK_SWITCH_JOB_KEY) put_int(result, model.jobkey);
      else r = -1;
      break;
    case NODE: r = node_data(o, item, result); break;
    case TASK:
      // Each task has exactly one instance, which takes over the task's position and node.
      if (item == DK_TASK_INSTANCE_COUNT) put_int(result, 1);
      else if (item == DK_TASK_FIRST_INSTANCE) put_obj(result, make(INST, o.index, o.node));
      else r = -1;
      break;
    case INST: r = instance_data(o, item, result); break;
    case USAGE: r = usage_data(o, item, result); break;
    // A machine has no data items; its handle serves to tell dk_spawn_connect which node is meant.
    case MACHINE: r = -1; break;
  }
  log_line("dk_get_data %d -> %d", item, r);
  return r;
}

int dk_set_data(dk_obj, int item, const void *value) {
  int r = scripted("dk_set_data", 0);
  // The item decides how value is read: as a string for the host name, as an int by default. The
  // error stream is not an int, so it is logged without being read.
  if (item == DK_STEP_HOST_NAME)
    log_line("dk_set_data %d %s -> %d", item, static_cast<const char *>(value), r);
  else if (item == DK_MGMT_ERROR_STREAM)
    log_line("dk_set_data %d stream -> %d", item, r);
  else
    log_line("dk_set_data %d %d -> %d", item, *static_cast<const int *>(value), r);
  return r;
}

int dk_parse_string(dk_obj, const char *text, dk_obj *j, int flags, void *, dk_err *) {
  int r = scripted("dk_parse_string", 0);
  // The end mark follows the text directly, so it stands on its own line when the text ends with a
  // newline.
  log_line("dk_parse_string %d -> %d\nJOB TEXT BEGIN\n%sJOB TEXT END", flags, r, text);
  *j = &job;
  return r;
}

int dk_parse_file(dk_obj, const char *path, dk_obj *j, int flags, void *, dk_err *) {
  int r = scripted("dk_parse_file", 0);
  log_line("dk_parse_file %s %d -> %d", path, flags, r);
  *j = &job;
  return r;
}

int dk_parse_verify(dk_obj, dk_obj, dk_err *) {
  int r = scripted("dk_parse_verify", 0);
  log_line("dk_parse_verify -> %d", r);
  return r;
}

int dk_request(dk_obj, dk_obj) {
  int r = scripted("dk_request", 0);
  log_line("dk_request -> %d", r);
  return r;
}

int dk_event(dk_obj, int timeout, dk_obj *, int word) {
  int r = scripted("dk_event", 0);
  log_line("dk_event %d %d -> %d", timeout, word, r);
  return r;
}

// From here to dk_spawn_task the answers are fixed and the calls are just logged; result lines for
// these names have no effect.
dk_obj dk_query(int kind) {
  log_line("dk_query %d", kind);
  return nullptr;
}
int dk_set_request(dk_obj, int kind, void *, void *) {
  log_line("dk_set_request %d", kind);
  return 0;
}
dk_obj dk_get_objs(dk_obj, int kind, void *, int *count, dk_err *) {
  log_line("dk_get_objs %d", kind);
  // The null list goes with a count of 0, so a caller that loops over the count does nothing.
  if (count != nullptr) *count = 0;
  return nullptr;
}
int dk_free_objs(dk_obj) {
  log_line("dk_free_objs");
  return 0;
}
int dk_deallocate(dk_obj) {
  log_line("dk_deallocate");
  return 0;
}
int dk_spawn(int level, dk_obj, dk_obj, dk_obj, const char *program, dk_err *) {
  log_line("dk_spawn %d %s", level, program ? program : "");
  // This call and dk_spawn_task start nothing and report failure; programs are started by the two
  // connect variants below.
  return -1;
}
int dk_spawn_task(int level, dk_obj, dk_obj, dk_obj, const char *program, dk_err *) {
  log_line("dk_spawn_task %d %s", level, program ? program : "");
  return -1;
}

int dk_spawn_connect(int level, dk_obj, dk_obj, dk_obj machine, const char *program, dk_err *) {
  load();
  const Obj *m = static_cast<const Obj *>(machine);
  // A handle of another kind is treated like no machine, which ends in -5 unless a result is
  // scripted.
  const Host *h = m != nullptr && m->kind == MACHINE ? &model.hosts[static_cast<size_t>(m->node)] : nullptr;
  int r = scripted("dk_spawn_connect", 0);
  // A scripted 0 means a real start, any other number is returned as it is. So "result
  // dk_spawn_connect -5 0" fails once and then starts the program.
  if (r == 0) r = h != nullptr && program != nullptr ? spawn(h->addr.c_str(), program) : -5;
  log_line("dk_spawn_connect %d %s %s -> %d", level, h ? h->name.c_str() : "(no machine)", program ? program : "", r);
  return r;
}

int dk_spawn_connect_ext(int level, dk_obj, struct dk_spawn_param *p, dk_err *) {
  load();
  int r = scripted("dk_spawn_connect_ext", 0);
  // Here the node is given by name instead of by handle, so it may also be a host that the
  // description does not list.
  if (r == 0) r = p != nullptr && p->program != nullptr ? spawn(address_of(p->host).c_str(), p->program) : -5;
  log_line("dk_spawn_connect_ext %d %s %s %s -> %d", level, p ? p->step_id : "", p ? p->host : "",
           p ? p->program : "", r);
  return r;
}

int dk_spawn_write(int level, int fd, dk_obj, dk_err *) {
  int r = scripted("dk_spawn_write", 0);
  log_line("dk_spawn_write %d %d -> %d", level, fd, r);
  return r;
}

int dk_spawn_read(int level, int fd, dk_obj, dk_err *) {
  // The default is 1, unlike the 0 of most other calls here.
  int r = scripted("dk_spawn_read", 1);
  log_line("dk_spawn_read %d %d -> %d", level, fd, r);
  return r;
}

int dk_close(dk_obj) {
  int r = scripted("dk_close", 0);
  log_line("dk_close -> %d", r);
  return r;
}

int dk_deallocate_job(dk_obj) {
  log_line("dk_deallocate_job");
  return 0;
}

int dk_set_job_info(int level, dk_obj, const char *path, dk_obj, dk_err *) {
  int r = scripted("dk_set_job_info", 0);
  // There is no O_CREAT, so the caller must have created the file already; O_NOFOLLOW refuses a
  // symbolic link as the last part of the path. Old contents are dropped.
  int fd = r == 0 ? open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (fd >= 0) {
    ssize_t w = write(fd, "fake job\n", 9);
    (void)w;
    close(fd);
  } else if (r == 0) {
    // A file that cannot be opened turns the planned success into -1. A scripted failure skips the
    // open and leaves the file as it was.
    r = -1;
  }
  log_line("dk_set_job_info %d %s -> %d", level, path, r);
  return r;
}

VIS_GET_JOB_INFO int dk_get_job_info(int level, dk_obj, const char *path, dk_obj *j, dk_err *) {
  // Without a script the answer depends on whether the file can be read; its contents are not
  // looked at, and the job handle is the same one dk_get_job gives.
  int r = scripted("dk_get_job_info", access(path, R_OK) == 0 ? 0 : -1);
  log_line("dk_get_job_info %d %s -> %d", level, path, r);
  *j = &job;
  return r;
}

VIS_PID_UPDATE int dk_task_inst_pid_update(int *pids, int count) {
  std::string list;
  // Joins the ids with commas, so the log shows for example "3 10,11,12 -> 0".
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::to_string(pids[i]);
  int r = scripted("dk_task_inst_pid_update", 0);
  log_line("dk_task_inst_pid_update %d %s -> %d", count, list.c_str(), r);
  return r;
}

}  // extern "C"

// The entry points have the types the programs call them with.
static_assert(std::is_same_v<decltype(&dk_spawn_connect), dk_spawn_connect_fn>);
// With C linkage the symbol carries no parameter types, so a signature that drifted from the
// header's function type would still link and fail at run time. These lines turn that into a
// compile error.
static_assert(std::is_same_v<decltype(&dk_spawn_connect_ext), dk_spawn_connect_ext_fn>);
static_assert(std::is_same_v<decltype(&dk_get_data), dk_get_data_fn>);
static_assert(std::is_same_v<decltype(&dk_set_data), dk_set_data_fn>);
static_assert(std::is_same_v<decltype(&dk_parse_string), dk_parse_string_fn>);
static_assert(std::is_same_v<decltype(&dk_event), dk_event_fn>);
static_assert(std::is_same_v<decltype(&dk_spawn_read), dk_spawn_io_fn>);
static_assert(std::is_same_v<decltype(&dk_get_job_info), dk_get_job_info_fn>);
static_assert(std::is_same_v<decltype(&dk_task_inst_pid_update), dk_task_inst_pid_update_fn>);
static_assert(std::is_same_v<decltype(&dk_version), dk_version_fn>);
static_assert(std::is_same_v<decltype(&dk_fetch), dk_fetch_fn>);
