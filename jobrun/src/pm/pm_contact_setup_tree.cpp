// The daemon table and the fan-out tree: tasks grouped by host into daemons,
// one level or a tree of daemons, and the TASKS texts of the daemons that
// jobrun contacts itself.
#include "pm_contact_setup_tree.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_alloc.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact_taskenv.h"
#include "pm_contact_windows.h"
#include "pm_ionode_file.h"
#include "pm_jobrun.h"

// Starts out as the IPv4 test; pm_build_master_tbl switches it to the job's family together with
// the sort order. build_daemon_table relies on both matching, since it finds a host only as a run
// of neighbouring equal entries.
int (*mst_addr_cmp)(const master_tbl_entry *, const master_tbl_entry *) = mst_addr_cmp_4;

namespace {
int master_tbl_count = 0;  // entries of master_tbl
int *daemon_first = nullptr;  // per daemon: its first master_tbl entry
// Length of bptr and its two size arrays: the daemon count with one level, br_factor with a tree.
// free_texts needs it because num_masters may have changed since the texts were allocated.
int bptr_count = 0;
int *bptr_size = nullptr;
int *bptr_len = nullptr;
int next_daemon = 0;  // daemon index counter of setup_jobd_tree

constexpr int ONE_LEVEL_LIMIT = 4096;  // more daemons than this: two levels

void append(char **buf, int *size, int *len, const char *text) {
  if (strappend(buf, size, len, text) != 0) PM_OUT_OF_MEMORY();
}

// fmt must hold exactly one int conversion and little else, because the result has to fit in 24
// bytes.
void append_int(char **buf, int *size, int *len, const char *fmt, int value) {
  char num[24];
  snprintf(num, sizeof num, fmt, value);
  append(buf, size, len, num);
}

// Children go before their parent, since the parent's array holds the only pointers used to reach
// them. A null node is accepted, so the first init_jobd_tree call can pass an empty top_tnode.
void free_tree(tnode *node) {
  if (!node) return;
  for (int i = 0; i < node->nchildren; i++) free_tree(node->children[i]);
  free(node->children);
  free(node);
}

void free_texts() {
  for (int i = 0; i < bptr_count; i++) free(bptr[i]);
  free(bptr);
  free(bptr_size);
  free(bptr_len);
  bptr = nullptr;
  bptr_size = bptr_len = nullptr;
  bptr_count = 0;
}

// The zero-filled arrays make each text start as a null buffer with size and length 0, which the
// first append then grows.
void alloc_texts(int count) {
  free_texts();
  bptr_count = count;
  bptr = static_cast<char **>(PM_CALLOC(count, sizeof(char *)));
  bptr_size = static_cast<int *>(PM_CALLOC(count, sizeof(int)));
  bptr_len = static_cast<int *>(PM_CALLOC(count, sizeof(int)));
}

void bptr_append(int i, const char *text) { append(&bptr[i], &bptr_size[i], &bptr_len[i], text); }

// Appends "count:t:t..." of daemon d.
void append_task_list(char **buf, int *size, int *len, const pm_master &m) {
  append_int(buf, size, len, "%d", m.count);
  for (int k = 0; k < m.count; k++) append_int(buf, size, len, ":%d", m.tasks[k]);
}

// One daemon per run of equal addresses in the sorted master table.
void build_daemon_table(pm_node *tbl) {
  // The old task arrays are counted by the old num_masters, so they must be released before that
  // value is replaced below.
  for (int d = 0; d < num_masters; d++) free(master_info[d].tasks);
  free(master_info);
  free(daemon_first);
  int n = master_tbl_count > 0 ? 1 : 0;
  for (int i = 1; i < master_tbl_count; i++)
    if (!mst_addr_cmp(&master_tbl[i - 1], &master_tbl[i])) n++;
  num_masters = n;
  master_info = static_cast<pm_master *>(PM_CALLOC(n > 0 ? n : 1, sizeof(pm_master)));
  daemon_first = static_cast<int *>(PM_CALLOC(n > 0 ? n : 1, sizeof(int)));
  int d = -1;
  for (int i = 0; i < master_tbl_count; i++) {
    // A new daemon starts wherever the address differs from the entry before. Sorted addresses A,
    // A, B give daemon_first 0 and 2, and counts 2 and 1.
    if (i == 0 || !mst_addr_cmp(&master_tbl[i - 1], &master_tbl[i])) daemon_first[++d] = i;
    master_info[d].count++;
    tbl[master_tbl[i].task].daemon = d;
  }
  for (d = 0; d < n; d++) {
    pm_master &m = master_info[d];
    m.fd = -1;
    // Holds for one level, where each daemon is its own branch; setup_jobd_tree overwrites branch
    // and node when a tree is built.
    m.branch = d;
    m.node = nullptr;
    m.tasks = static_cast<int32_t *>(PM_MALLOC(sizeof(int32_t) * m.count));
    for (int k = 0; k < m.count; k++) m.tasks[k] = master_tbl[daemon_first[d] + k].task;
    // The lowest task number on the host, because the sort breaks address ties by task.
    m.taskid = m.tasks[0];
  }
}

// MP_I_HOPS counts only with more than 3 daemons; values below 1 mean one
// level.  Jobs whose nodes come from the scheduler always have one level.
void choose_levels() {
  const char *hops = getenv("MP_I_HOPS");
  if (hops && num_masters > 3) {
    long v = strtol(hops, nullptr, 10);
    mp_hops = v < 1 ? 1 : (v > INT_MAX ? INT_MAX : static_cast<int>(v));
  } else {
    // Without a usable MP_I_HOPS, 4096 daemons still get one level and 4097 get two.
    mp_hops = num_masters <= ONE_LEVEL_LIMIT ? 1 : 2;
  }
  if (mp_batch || interactive_dk || alloc_mode == 1 || alloc_mode == 2 || getenv("MP_RMLIB"))
    mp_hops = 1;
  if (load_wtab) mp_hops = 1;
  // The checkpoint rendezvous and the restart job key pass only between
  // jobrun and the daemons it contacts itself.
  if (ckpt_ev_set) mp_hops = 1;
}

// The mp_hops-th root of the daemon count, rounded to single precision and
// then up.  A tree needs at least two children per node: a level count so
// large that the root rounds to 1 builds a binary tree instead of a chain.
int branching_factor() {
  // 5000 daemons on 2 levels have the root 70.71, so the factor is 71. Going through float first
  // drops a tiny excess from pow, which would otherwise push an exact root up to the next integer.
  double root = pow(static_cast<double>(num_masters), 1.0 / mp_hops);
  int br = static_cast<int>(ceilf(static_cast<float>(root)));
  return br < 2 ? 2 : br;
}

// A daemon running tasks 0 and 4 gets "TASKS 1!2:0:4": one level, two tasks, then their numbers.
void build_one_level_texts() {
  alloc_texts(num_masters);
  for (int d = 0; d < num_masters; d++) {
    bptr_append(d, "TASKS 1!");
    append_task_list(&bptr[d], &bptr_size[d], &bptr_len[d], master_info[d]);
  }
}

// The daemon's address in a segment: one hexadecimal word (IPv4) or four.
void append_address(char **buf, int *size, int *len, int d, bool v6) {
  const unsigned char *a = master_tbl[daemon_first[d]].addr;
  char text[48];
  if (v6)
    snprintf(text, sizeof text, "%x:%x:%x:%x", pm_addr_word(a), pm_addr_word(a + 4), pm_addr_word(a + 8),
             pm_addr_word(a + 12));
  else
    snprintf(text, sizeof text, "%x", pm_addr_word(a));
  append(buf, size, len, text);
}

// "+level!taskid!address!below!count:t...*TASK_ENV ..." into the text of
// branch b.  Returns 0, or -1 when the TASK_ENV line cannot be built.
int append_segment(pm_node *tbl, const tnode *c, int b, bool v6) {
  const pm_master &m = master_info[c->master];
  // The segment is put together in its own buffer, so a failing build_taskenv_str leaves no
  // partial segment in the branch text.
  char *seg = nullptr;
  int size = 0, len = 0;
  append_int(&seg, &size, &len, "+%d!", c->level);
  append_int(&seg, &size, &len, "%d!", m.taskid);
  append_address(&seg, &size, &len, c->master, v6);
  append_int(&seg, &size, &len, "!%d!", c->below);
  append_task_list(&seg, &size, &len, m);
  append(&seg, &size, &len, "*");
  int rc = build_taskenv_str(c->master, tbl, io_task_list, &seg, &size, &len);
  if (rc < 0) {
    free(seg);
    return -1;
  }
  // A trailing newline is cut so that the '+' of the next segment follows directly in the same
  // text.
  if (len > 0 && seg[len - 1] == '\n') seg[--len] = '\0';
  bptr_append(b, seg);
  free(seg);
  return 0;
}

// Depth-first walk: a child's segment, then at once its subtree.
int walk_tree(pm_node *tbl, tnode *node, int branch, bool v6) {
  int written = 0;
  int limit = node->nchildren;
  if (limit > br_factor) limit = br_factor;
  if (limit > node->below) limit = node->below;
  for (int i = 0; i < limit; i++) {
    tnode *c = node->children[i];
    // Each child of the root opens its own text; everything deeper goes into the text of its
    // first-level ancestor, whose position is handed down unchanged.
    int b = node->parent == nullptr ? i : branch;
    if (node->parent == nullptr) tMap[b] = c->master;
    if (append_segment(tbl, c, b, v6) != 0) return -1;
    written++;
    if (c->below > 0) {
      int n = walk_tree(tbl, c, b, v6);
      if (n < 0) return -1;
      written += n;
    }
  }
  return written;
}

int build_tree_texts(pm_node *tbl) {
  // Must come first: init_jobd_tree copies br_factor into the root, setup_jobd_tree divides by it,
  // and tMap and the texts are sized by it.
  br_factor = branching_factor();
  init_jobd_tree();
  setup_jobd_tree(top_tnode, -1, -1);
  free(tMap);
  tMap = static_cast<int *>(PM_MALLOC(sizeof(int) * br_factor));
  for (int i = 0; i < br_factor; i++) tMap[i] = -1;
  alloc_texts(br_factor);
  char head[64];
  // With 5000 daemons on 2 levels every branch text begins with "TASKS 2!71!0", and walk_tree
  // appends the segments after it.
  snprintf(head, sizeof head, "TASKS %d!%d!%d", mp_hops, br_factor, 0);
  for (int i = 0; i < br_factor; i++) bptr_append(i, head);
  int n = isFamily == AF_INET6 ? form_svr_task_info_str_6(tbl, top_tnode, br_factor)
                               : form_svr_task_info_str(tbl, top_tnode, br_factor);
  // Every daemon must have exactly one segment, so a differing count is treated as a failure, as
  // is the -1 from walk_tree.
  return n == num_masters ? 0 : -1;
}
}  // namespace

uint32_t pm_addr_word(const unsigned char *b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// Makes the order total. qsort promises nothing about equal elements, and build_daemon_table takes
// the first task of a run as the daemon's taskid.
static int compare_tasks(const master_tbl_entry *x, const master_tbl_entry *y) {
  return x->task < y->task ? -1 : (x->task > y->task ? 1 : 0);
}

int compare_in(const void *a, const void *b) {
  auto x = static_cast<const master_tbl_entry *>(a);
  auto y = static_cast<const master_tbl_entry *>(b);
  uint32_t kx = pm_addr_word(x->addr), ky = pm_addr_word(y->addr);
  if (kx != ky) return kx < ky ? -1 : 1;
  return compare_tasks(x, y);
}

int compare_in6(const void *a, const void *b) {
  auto x = static_cast<const master_tbl_entry *>(a);
  auto y = static_cast<const master_tbl_entry *>(b);
  for (int w = 0; w < 16; w += 4) {
    uint32_t kx = pm_addr_word(x->addr + w), ky = pm_addr_word(y->addr + w);
    if (kx != ky) return kx < ky ? -1 : 1;
  }
  return compare_tasks(x, y);
}

// Nonzero means the same host, the reverse of the comparators above, where 0 means equal.
int mst_addr_cmp_4(const master_tbl_entry *a, const master_tbl_entry *b) {
  return b != nullptr && memcmp(a->addr, b->addr, 4) == 0;
}

int mst_addr_cmp_6(const master_tbl_entry *a, const master_tbl_entry *b) {
  return b != nullptr && memcmp(a->addr, b->addr, 16) == 0;
}

int pm_build_master_tbl(pm_node *tbl, int nprocs) {
  free(master_tbl);
  master_tbl_count = 0;
  master_tbl = static_cast<master_tbl_entry *>(PM_CALLOC(nprocs > 0 ? nprocs : 1, sizeof(master_tbl_entry)));
  for (int i = 0; i < nprocs; i++) {
    // inet_pton returns 1 on success, 0 for text that is no address of this family, and -1 for an
    // unsupported family.
    int rc = inet_pton(isFamily, tbl[i].addr, master_tbl[i].addr);
    if (rc != 1) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 576, "inet_pton", rc);
      free(master_tbl);
      // Left null so that a later pm_setup_master_info builds the table again instead of using a
      // half-filled one.
      master_tbl = nullptr;
      return -1;
    }
    master_tbl[i].task = i;
  }
  master_tbl_count = nprocs;
  bool v6 = isFamily == AF_INET6;
  qsort(master_tbl, nprocs, sizeof(master_tbl_entry), v6 ? compare_in6 : compare_in);
  mst_addr_cmp = v6 ? mst_addr_cmp_6 : mst_addr_cmp_4;
  return 0;
}

void init_jobd_tree(void) {
  free_tree(top_tnode);
  top_tnode = static_cast<tnode *>(PM_CALLOC(1, sizeof(tnode)));
  top_tnode->parent = nullptr;
  top_tnode->branch = br_factor;
  top_tnode->level = 0;
  top_tnode->below = num_masters;
  top_tnode->master = -1;
  // Daemon numbers are handed out from this counter, so it must restart at 0 before
  // setup_jobd_tree runs on the new root.
  next_daemon = 0;
}

int setup_jobd_tree(tnode *node, int branch, int first) {
  int d = node->below;
  // Ends the recursion at leaves, and keeps a br_factor of 0 out of the division below.
  if (d <= 0 || br_factor < 2) return 0;
  int q = d / br_factor, r = d % br_factor;
  int nch = q == 0 ? r : br_factor;
  node->children = static_cast<tnode **>(PM_CALLOC(nch, sizeof(tnode *)));
  node->nchildren = 0;
  int created = 0;
  bool root = node->parent == nullptr;
  for (int i = 0; i < nch && next_daemon < num_masters; i++) {
    tnode *c = static_cast<tnode *>(PM_CALLOC(1, sizeof(tnode)));
    c->parent = node;
    c->level = node->level + 1;
    // Each child takes one daemon itself and the rest go below it. With 10 daemons and br_factor
    // 4, q and r are both 2: the children get 2, 2, 1 and 1 below them, which with the 4 children
    // makes 10.
    c->below = q == 0 ? 0 : (i < r ? q : q - 1);
    // Taken before the recursion, so a subtree covers consecutive indexes; in the example with 10
    // daemons the first-level ones are 0, 3, 6 and 8.
    c->master = next_daemon++;
    c->branch = root ? i : branch;
    int f = root ? c->master : first;
    // Here branch is the daemon index of the first-level ancestor, whereas the tree node's branch
    // is its position under the root.
    master_info[c->master].branch = f;
    master_info[c->master].node = c;
    node->children[i] = c;
    node->nchildren++;
    created++;
    if (c->below > 0) created += setup_jobd_tree(c, c->branch, f);
  }
  return created;
}

int form_svr_task_info_str(pm_node *tbl, tnode *node, int branch) { return walk_tree(tbl, node, branch, false); }

int form_svr_task_info_str_6(pm_node *tbl, tnode *node, int branch) { return walk_tree(tbl, node, branch, true); }

int pm_setup_master_info(pm_node *tbl) {
  if (!master_tbl && pm_build_master_tbl(tbl, mp_procs) != 0) return 1;
  build_daemon_table(tbl);
  // Checked before choose_levels, which forces a checkpointed job onto one level whatever its
  // daemon count.
  if (ckpt_ev_set && num_masters > ONE_LEVEL_LIMIT) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 551,
                    ("a checkpointed job runs on one level of daemons, at most " + std::to_string(ONE_LEVEL_LIMIT) +
                     "; this job needs " + std::to_string(num_masters))
                        .c_str());
    return 1;
  }
  choose_levels();
  if (load_wtab && pm_wtab_refuse_tree(num_masters)) return 1;
  if (mp_ionodefile && *mp_ionodefile) {
    // The list is read before any text is built, because append_segment passes it to
    // build_taskenv_str.
    free(io_task_list);
    io_task_list = nullptr;
    if (parse_ionode_file(mp_procs, &io_task_list) != 0) return 1;
  }
  if (mp_hops < 2) {
    build_one_level_texts();
    return 0;
  }
  if (build_tree_texts(tbl) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 461, "form_jobd_info string");
    return 1;
  }
  return 0;
}

void setup_master_info(pm_node *tbl) {
  if (pm_setup_master_info(tbl) != 0) pm_exit(1);
}

void pm_free_master_info(void) {
  // Needs num_masters and master_info intact, so both are reset only after this loop.
  for (int d = 0; d < num_masters; d++) free(master_info[d].tasks);
  free(master_info);
  master_info = nullptr;
  free(daemon_first);
  daemon_first = nullptr;
  num_masters = 0;
  free_tree(top_tnode);
  top_tnode = nullptr;
  free(tMap);
  tMap = nullptr;
  free_texts();
  free(master_tbl);
  master_tbl = nullptr;
  master_tbl_count = 0;
  mp_hops = 1;
  br_factor = 0;
}
