// The TASKS and TASK_ENV records: the tasks this daemon serves and, in a
// tree, its own segment and the segments of its subtree, from which it
// builds one TASKS text per child daemon.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_common_options.h"
#include "pm_contact.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd.h"
#include "pm_jobd_fanout.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"

// Turns the TASKS record into the daemon's task and child tables. jobd_tasks_record reads the hop
// count: with 1 the rest is the plain task list, with more tree_record reads the fan-out header
// and parse_svr_task_info_str cuts off the own segment and hands the others to parse_children,
// which fills bptr, tMap, master_tbl and child_task_count under one index per child. The own list
// then becomes task_info, and only after that can parse_task_env_str attach the environment
// entries. nprocs, my_taskid and isFamily must be set before, since ids and addresses are checked
// against them.
int nextSpawn = 0;
int job_type = 0;
int *master_exited = nullptr;
// Tasks in the whole subtree of child c, the child's own included.
int *child_task_count = nullptr;

namespace {

// Set only from a tree record and 0 until then, so its readers test mp_hops first.
int own_hop = 0;  // level of the own segment in a tree

// A whole decimal number of the text (nothing else in it), in 32 bits.
bool whole_number(const char *text, int *out) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  long v = strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || v > INT_MAX || v < INT_MIN) return false;
  *out = static_cast<int>(v);
  return true;
}

// A hexadecimal 32-bit word, the address bytes with the first byte least
// significant; the bytes go into addr in their order.
bool address_word(const char *text, unsigned char *addr) {
  // The first character must be a digit because strtoul would also take blanks and a sign.
  if (text == nullptr || !isxdigit(static_cast<unsigned char>(*text))) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 16);
  if (*end != '\0' || errno == ERANGE || v > 0xFFFFFFFFul) return false;
  // Example: "04030201" gives the bytes 1, 2, 3, 4.
  for (int i = 0; i < 4; i++) addr[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFFu);
  return true;
}

// IPv4 is one word and leaves the other 12 bytes zero; otherwise exactly four words separated by
// colons are required.
bool child_address(const char *text, unsigned char addr[16]) {
  memset(addr, 0, 16);
  if (isFamily == AF_INET) return address_word(text, addr);
  std::string t(text ? text : "");
  size_t pos = 0;
  for (int w = 0; w < 4; w++) {
    size_t colon = t.find(':', pos);
    // Words 0 to 2 need a colon behind them and word 3 must have none, so three or five words both
    // fail.
    if ((w < 3) != (colon != std::string::npos)) return false;
    std::string part = t.substr(pos, w < 3 ? colon - pos : std::string::npos);
    if (!address_word(part.c_str(), addr + 4 * w)) return false;
    pos = colon + 1;
  }
  return true;
}

void log_incomplete(int rc) {
  jobd_log("parse_svr_task_info_str: Internal Error: rc=%d.\n", rc);
  jobd_log("\tserver/task info string is incomplete.\n");
}

// The fields of one segment: hop!id!address!below!tasks.
struct segment {
  int hop = 0, id = 0, below = 0;
  std::string address, tasks;
};

// Only the first four "!" separate fields; what follows is the task text as it stands.
// "2!5!04030201!1!2:5:6" gives hop 2, id 5, below 1 and tasks "2:5:6".
bool split_segment(const std::string &text, segment *s) {
  std::vector<std::string> f;
  size_t pos = 0;
  for (int i = 0; i < 4; i++) {
    size_t bang = text.find('!', pos);
    if (bang == std::string::npos) return false;
    f.push_back(text.substr(pos, bang - pos));
    pos = bang + 1;
  }
  s->tasks = text.substr(pos);
  s->address = f[2];
  return whole_number(f[0].c_str(), &s->hop) && whole_number(f[1].c_str(), &s->id) &&
         whole_number(f[3].c_str(), &s->below);
}

// Returns at least one piece, and keeps empty ones: "a++b" gives "a", "" and "b".
std::vector<std::string> split_plus(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t plus = text.find('+', pos);
    out.push_back(text.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos));
    if (plus == std::string::npos) return out;
    pos = plus + 1;
  }
}

// Kept apart from br_factor, which already holds the new record's value when the old entries are
// freed.
int bptr_count = 0;  // entries of bptr made here

void alloc_branch_tables() {
  int n = br_factor > 0 ? br_factor : 1;
  if (bptr != nullptr)
    for (int i = 0; i < bptr_count; i++) free(bptr[i]);
  bptr_count = n;
  free(bptr);
  free(tMap);
  free(master_tbl);
  free(child_task_count);
  bptr = static_cast<char **>(PM_CALLOC(static_cast<size_t>(n), sizeof(char *)));
  child_task_count = static_cast<int *>(PM_CALLOC(static_cast<size_t>(n), sizeof(int)));
  tMap = static_cast<int *>(PM_CALLOC(static_cast<size_t>(n), sizeof(int)));
  master_tbl = static_cast<master_tbl_entry *>(PM_CALLOC(static_cast<size_t>(n), sizeof(master_tbl_entry)));
  char head[64];
  // Each child's text starts with this header and gets its segments behind it, each after a "+",
  // so the child can take it apart with this same code.
  snprintf(head, sizeof head, "TASKS %d!%d!%d", mp_hops, br_factor, job_type);
  for (int i = 0; i < n; i++) bptr[i] = PM_STRDUP(head);
}

void append_branch(int c, const std::string &text) {
  std::string t = std::string(bptr[c]) + "+" + text;
  free(bptr[c]);
  bptr[c] = PM_STRDUP(t.c_str());
}

// The task count that begins a segment's task list ("count:id:id...").
int segment_tasks(const std::string &text) {
  segment s;
  int count = 0;
  // A malformed segment counts as 0 tasks and is not refused here; this number only feeds
  // child_task_count.
  if (!split_segment(text, &s)) return 0;
  // The count ends at ":" or, when no ids follow, at the "*" that starts the environment part.
  std::string head = s.tasks.substr(0, s.tasks.find_first_of(":*"));
  return whole_number(head.c_str(), &count) && count > 0 ? count : 0;
}

// The children of the own segment, from the segments of the subtree.
int parse_children(const segment &own, const std::vector<std::string> &segs) {
  int c = 0;
  // The segments stand in depth-first order: a child, then the child.below segments beneath it,
  // then the next child. With br_factor 2 and own.below 3, the segments A (below 1), A1, B (below
  // 0) move n from 0 to 2 to 3 and give two children.
  size_t n = 0;  // segments consumed
  std::vector<int> seen_ids;
  while (true) {
    segment child;
    if (n >= segs.size() || segs[n].empty() || !split_segment(segs[n], &child)) {
      log_incomplete(-3);
      return -3;
    }
    tMap[c] = child.id;
    if (!child_address(child.address.c_str(), master_tbl[c].addr)) {
      log_incomplete(-3);
      return -3;
    }
    if (isFamily == AF_INET) {
      unsigned w = 0;
      for (int i = 0; i < 4; i++) w |= static_cast<unsigned>(master_tbl[c].addr[i]) << (8 * i);
      jobd_log("parse_svr_task_info_str: tmp=%s, master_tbl[%d].addr.addr4.s_addr=%x\n", child.address.c_str(), c,
               w);
    }
    // Only direct children are compared with the own level; deeper segments are passed on unread
    // except for their task counts.
    if (child.hop != own.hop + 1) {
      log_incomplete(-5);
      jobd_log("\thop counts doesn't match, cnt=%d..myHop=%d..nextHop=%d.\n", c, own.hop, child.hop);
      return -5;
    }
    // Child ids index the task and daemon tables: each must be a task of
    // the job, another daemon than this one, and named once.
    bool repeated = false;
    for (int id : seen_ids) repeated = repeated || id == child.id;
    if (child.id < 0 || child.id >= nprocs || child.id == my_taskid || repeated || child.below < 0) {
      jobd_log("parse_svr_task_info_str: Internal Error: rc=%d.\n", -7);
      jobd_log("\tchild daemon %d is not a task of this job or named twice.\n", child.id);
      return -7;
    }
    seen_ids.push_back(child.id);
    if (child.below != 0 && n + 1 >= segs.size()) {
      log_incomplete(-4);
      return -4;
    }
    // segs.size() - n counts this child and everything behind it, so below must be smaller for the
    // loop to stay in range: with 4 segments and n at 2, below can be 1 at most.
    if (static_cast<size_t>(child.below) >= segs.size() - n) {
      jobd_log("parse_svr_task_info_str: Internal Error: rc=%d.\n", -7);
      jobd_log("\tFound %d children, expecting %d.\n", static_cast<int>(segs.size()), own.below);
      return -7;
    }
    // The child's segment goes first, because the receiver takes the first one as its own.
    std::string text = segs[n];
    child_task_count[c] = segment_tasks(segs[n]);
    for (int j = 1; j <= child.below; j++) {
      text += "+" + segs[n + static_cast<size_t>(j)];
      child_task_count[c] += segment_tasks(segs[n + static_cast<size_t>(j)]);
    }
    n += 1 + static_cast<size_t>(child.below);
    append_branch(c, text);
    jobd_log("parse_svr_task_info_str: info for next layer: branch=%d.\n", c);
    jobd_log("\t%s.\n", text.c_str());
    c++;
    // Stopping at br_factor keeps c inside the tables, which have br_factor entries. The second
    // test ends a level whose segments are all direct children.
    if (c == br_factor || c == own.below) break;
    if (n >= segs.size()) {
      log_incomplete(-3);
      return -3;
    }
  }
  // own.below counts all segments beneath this daemon, not just its children, so it is compared
  // with n and not with c.
  if (n != static_cast<size_t>(own.below)) {
    jobd_log("parse_svr_task_info_str: Internal Error: rc=%d.\n", -7);
    jobd_log("\tFound %d children, expecting %d.\n", static_cast<int>(n), own.below);
    return -7;
  }
  jobd_log("parse_svr_task_info_str: Total segments this string has = %d.\n", static_cast<int>(n) + 1);
  return c;
}

// The own task list "count:id:id...": the task_info entries.
int read_task_list(const char *list) {
  std::string t(list);
  std::vector<std::string> f;
  size_t pos = 0;
  for (;;) {
    size_t colon = t.find(':', pos);
    f.push_back(t.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  int count = 0;
  // "2:5:6" splits into three fields, so the count 2 must equal the fields less one. A plain "0"
  // passes and gives a daemon without tasks.
  if (!whole_number(f[0].c_str(), &count) || count < 0 || count > nprocs ||
      static_cast<size_t>(count) != f.size() - 1) {
    char text[JOBD_MSGBUF_SIZE];
    snprintf(text, sizeof text, "ERROR: jobd on %s: the task list of the start block is malformed: %.200s", myname,
             list);
    jobd_send_error_text(my_taskid, text);
    return -1;
  }
  jobd_log("Total number of tasks is %d\n", count);
  free(task_info);
  jobd_alloc_task_table(count);
  for (int k = 0; k < count; k++) {
    // whole_number leaves id alone when it fails, so text that is no number is caught by the range
    // test as -1.
    int id = -1;
    bool repeated = false;
    if (whole_number(f[static_cast<size_t>(k) + 1].c_str(), &id))
      for (int j = 0; j < k; j++) repeated = repeated || task_info[j].taskid == id;
    if (id < 0 || id >= nprocs || repeated) {
      char text[JOBD_MSGBUF_SIZE];
      snprintf(text, sizeof text, "ERROR: jobd on %s: the task list of the start block names a task %.40s that is not one of the %d tasks of the job, or names it twice",
               myname, f[static_cast<size_t>(k) + 1].c_str(), nprocs);
      jobd_send_error_text(my_taskid, text);
      return -1;
    }
    task_info[k].taskid = id;
    jobd_log("Task id for task %d is %d \n", k + 1, id);
  }
  return 0;
}

// Always returns -1, so that a caller can report and fail in one statement.
int fanout_error(const char *what) {
  char text[JOBD_MSGBUF_SIZE];
  snprintf(text, sizeof text, "ERROR: jobd on %s: %s", myname, what);
  jobd_send_error_text(my_taskid, text);
  return -1;
}

// The daemon service of the children; an undefined one ends the daemon.
int look_up_service() {
  const char *suffix = pm_job_getenv("MP_JOBDSUFFIX");
  if (suffix == nullptr) suffix = "";
  for (const char *p = suffix; *p; p++)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '.' && *p != '-')
      return fanout_error("MP_JOBDSUFFIX holds characters that cannot be part of a service name");
  if (suffix[0] == '-') return fanout_error("MP_JOBDSUFFIX must not begin with \"-\"");
  std::string name = std::string("rur5") + suffix;
  struct servent *s = getservbyname(name.c_str(), "tcp");
  if (s == nullptr) {
    jobd_log("Error: getservbyname error.\n");
    exit(255);
  }
  // s_port is in network byte order and mainport keeps it that way.
  mainport = s->s_port;
  return 0;
}

int tree_record(const char *value, std::string *list, std::string *task_env) {
  const char *bang = strchr(value, '!');
  const char *plus = strchr(value, '+');
  // Without the order test a "+" before the first "!" would make the header length below negative.
  if (bang == nullptr || plus == nullptr || plus < bang) return fanout_error("the fan-out header of the TASKS record is malformed");
  std::string head(bang + 1, static_cast<size_t>(plus - bang - 1));
  head = head.substr(0, 8);
  size_t hb = head.find('!');
  if (hb == std::string::npos || !whole_number(head.substr(0, hb).c_str(), &br_factor) ||
      !whole_number(head.substr(hb + 1).c_str(), &job_type))
    return fanout_error("the fan-out header of the TASKS record is malformed");
  // Type 1 and type 2 set one flag each; with any other value both are false and the service is
  // looked up.
  interactive_dk = job_type == 1;
  mp_batch = job_type == 2;
  // The children of a scheduler job are started through the scheduler.
  if (!interactive_dk && !mp_batch && look_up_service() != 0) return -1;
  jobd_log("Hop count=%d, br_factor=%d, job_type=%d, port=0x%x\n", mp_hops, br_factor, job_type, mainport);

  size_t n = static_cast<size_t>(nprocs > 0 ? nprocs : 1);
  free(master_info);
  free(nodes);
  master_info = static_cast<pm_master *>(PM_CALLOC(n, sizeof(pm_master)));
  nodes = static_cast<pm_node *>(PM_CALLOC(n, sizeof(pm_node)));
  char *own = nullptr;
  // br_factor has to be read by now, since the branch tables are sized by it.
  nextSpawn = parse_svr_task_info_str(plus + 1, &own);
  std::string o = own ? own : "";
  free(own);
  // The own text comes back as task list, newline, environment text.
  size_t nl = o.find('\n');
  *list = o.substr(0, nl);
  *task_env = nl == std::string::npos ? std::string() : o.substr(nl + 1);
  // The daemon table is indexed by task id: the contact and the broadcasts
  // to the children look entries up below num_masters.  The number of
  // children is nextSpawn, the MASTERS value stays in masters_count.
  num_masters = nextSpawn > 0 ? nprocs : 0;
  jobd_log("parse_svr_task_info_str: nextSpawn=%d.\n", nextSpawn);
  jobd_log("Task string for this JOBD = %s.\n", list->c_str());
  jobd_log("Task env string for this JOBD = %s.\n", task_env->c_str());
  if (nextSpawn < 0) {
    jobd_log("Fan-out info parsing error: rc=%d.\n", nextSpawn);
    // -1 is kept for failures that were already reported with a message; those of the parser were
    // only logged, so its -1 becomes -7.
    return nextSpawn < -1 ? nextSpawn : -7;
  }
  return 0;
}

}  // namespace

// Returns the number of child daemons, 0 for a leaf, or a negative code. The caller frees *own,
// which can also be set when the result is negative.
int parse_svr_task_info_str(const char *segments, char **own) {
  *own = nullptr;
  std::string s(segments);
  jobd_log("parse_svr_task_info_str: input=%s.\n", s.c_str());
  alloc_branch_tables();
  size_t plus = s.find('+');
  if (plus != std::string::npos && plus + 1 == s.size()) {
    log_incomplete(-1);
    return -1;
  }
  std::string mine = s.substr(0, plus);
  std::string rest = plus == std::string::npos ? std::string() : s.substr(plus + 1);
  jobd_log("parse_svr_task_info_str: Info for me: %s.\n", mine.c_str());
  jobd_log("\trest of string: >>>%s<<<\n", rest.c_str());
  segment me;
  if (!split_segment(mine, &me)) {
    log_incomplete(-3);
    return -3;
  }
  if (me.id != my_taskid) {
    jobd_log("parse_svr_task_info_str: Error: JOBD task ID mis-match (rc=%d) -- myID=%d, my_taskid=%d.\n", -2, me.id,
             my_taskid);
    return -2;
  }
  own_hop = me.hop;
  jobd_log("parse_svr_task_info_str: my_address=%s.\n", me.address.c_str());
  std::string tasks = me.tasks;
  size_t star = tasks.find('*');
  // Only the first "*" is the separator; later ones belong to the environment text. "2:5:6*5:1
  // A=b" becomes "2:5:6", a newline and "5:1 A=b".
  if (star != std::string::npos) tasks[star] = '\n';
  else tasks += '\n';
  *own = PM_STRDUP(tasks.c_str());
  jobd_log("parse_svr_task_info_str: myHop=%d, myId=%d, myLeaves=%d, tasks=%s.\n", me.hop, me.id, me.below,
           me.tasks.c_str());
  if (me.below == 0) return 0;
  int rc = 0;
  if (plus == std::string::npos) rc = -6;
  else if (br_factor < 2 || me.below < 0) rc = -7;
  else if (rest.empty()) rc = -3;
  if (rc != 0) {
    if (rc == -7) jobd_log("parse_svr_task_info_str: Internal Error: rc=%d.\n", rc);
    else log_incomplete(rc);
    return rc;
  }
  return parse_children(me, split_plus(rest));
}

int parse_task_env_str(const char *text) {
  char *copy = PM_STRDUP(text);
  jobd_log("TASK_ENV: %s\n", copy);
  int k = 0;
  char *p = copy;
  for (; k < num_tasks; k++) {
    // The entries look like "5:2 A=1 B=2" and belong to the tasks by position; the id before the
    // colon is not compared with task_info.
    char *ids = jobdstrtok(p, ":");
    p = nullptr;
    char *count_text = ids ? jobdstrtok(nullptr, " ") : nullptr;
    int count = 0;
    size_t left = count_text ? strlen(count_text) + 1 : 0;
    char *rest = count_text ? count_text + left : nullptr;
    char *copy_end = copy + strlen(text);  // the count may end the text
    // For "5:2" the position after the count would lie one past the terminating NUL; moved back
    // onto it, rest is empty. The length of rest then bounds count before anything is allocated:
    // "A=1 B=2" has 7 characters and admits 8 at most.
    if (rest != nullptr && rest > copy_end) rest = copy_end;
    // Each item takes at least its blank: a larger count cannot be right.
    if (count_text == nullptr || !jobd_record_number(count_text, &count) || count <= 0 ||
        static_cast<size_t>(count) > strlen(rest) + 1) {
      jobd_error_report(701);
      free(copy);
      return -1;
    }
    jobd_log("Number of environment variables is %d\n", count);
    jobd_log("Environment specific data for task %d, task id %d :\n", k + 1, task_info[k].taskid);
    char **items = static_cast<char **>(PM_CALLOC(static_cast<size_t>(count), sizeof(char *)));
    for (int i = 0; i < count; i++) {
      char *item = jobdstrtok(nullptr, " ");
      if (item == nullptr) {
        // Only the items before i were copied; entries of earlier tasks stay in task_info.
        for (int j = 0; j < i; j++) free(items[j]);
        free(items);
        jobd_error_report(701);
        free(copy);
        return -1;
      }
      items[i] = PM_STRDUP(item);
      jobd_log(" -- %s \n", items[i]);
    }
    // task_info takes over the array and its strings, and only once all of them were read.
    task_info[k].env_count = count;
    task_info[k].env = items;
  }
  free(copy);
  // Equals num_tasks, which may be 0, so callers test for a negative result.
  return k;
}

int jobd_tasks_record(char *value) {
  jobd_log("TASKS argu=%s.\n", value);
  const char *bang = strchr(value, '!');
  std::string hops(value, bang ? static_cast<size_t>(bang - value) : strlen(value));
  if (bang == nullptr || !whole_number(hops.substr(0, 8).c_str(), &mp_hops) || mp_hops < 1)
    return fanout_error("the TASKS record of the start block is malformed");
  std::string list, task_env;
  if (mp_hops == 1) {
    // A flat record such as "1!2:5:6" has no header and no environment part.
    list = bang + 1;
    jobd_log("TASKS: %s\n", list.c_str());
  } else {
    int rc = tree_record(value, &list, &task_env);
    if (rc != 0) return rc;
  }
  // This has to come before the environment text, whose parser runs over num_tasks and writes into
  // task_info.
  if (read_task_list(list.c_str()) != 0) return -1;
  if (mp_hops > 1 && parse_task_env_str(task_env.c_str()) < 0) return -1;
  return 0;
}

bool jobd_below_first_level() { return mp_hops > 1 && own_hop > 1; }

// A flat job counts as level 1, like the first level of a tree.
int jobd_tree_level() { return mp_hops > 1 ? own_hop : 1; }
