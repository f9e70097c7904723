// The host list file: its reader, the resolution of host names into the task
// table, and the saved host list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "pm_alloc.h"
#include "pm_common.h"
#include "pm_common_options.h"

namespace {
// Turns a host list file into the nodes table, one entry per task, and writes that table out again
// as a list. pm_read_hostfile passes each host line to read_host, while an "@" line goes to
// read_pool, which fills all entries at once and ends the reading. read_host finds the address
// family, then lets the IPv4 or IPv6 resolver fill in name and address. The results are kept in
// resolved for the length of one file, and isFamily carries the family from one host to the next.
constexpr int EAI_AGAIN_RETRIES = 101;

// A host name resolved earlier in the same file: a list of many tasks per
// node names each node many times, and each name is looked up once.
struct resolved_host {
  int family;
  char name[sizeof(pm_node::name)];
  char addr[sizeof(pm_node::addr)];
};
// The key is the name as written in the file, so a short and a full name of one machine are looked
// up separately. pm_read_hostfile empties the map at its start.
std::unordered_map<std::string, resolved_host> resolved;

// Copies text into a field of size bytes; false (nothing copied) when it
// does not fit.
bool copy_field(char *field, size_t size, const char *text) {
  size_t n = strlen(text);
  // The terminating null needs room too: a field of 4 bytes takes "abc" but not "abcd".
  if (n >= size) return false;
  memcpy(field, text, n + 1);
  return true;
}

void say_resolver_failure(const char *fmt, int status, const char *host) {
  char text[512];
  // fmt must take an int and then a string, in that order.
  snprintf(text, sizeof text, fmt, status, host);
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 19, text);
}

// getaddrinfo, asked again after 100 microseconds while it answers
// EAI_AGAIN, as long as *retries_left allows.
int lookup(const char *host, const addrinfo *hints, addrinfo **res, int *retries_left) {
  int rc = getaddrinfo(host, nullptr, hints, res);
  while (rc == EAI_AGAIN) {
    // The counter belongs to the caller, so several lookups can share one budget; all 101 retries
    // together sleep about 10 milliseconds. When it is used up, EAI_AGAIN is returned and the
    // callers treat it as a failure.
    if (*retries_left <= 0) {
      _sayDebug_noX(2, "getaddrinfo():rc = EAI_AGAIN, exceeded RETRY limit\n");
      break;
    }
    --*retries_left;
    usleep(100);
    rc = getaddrinfo(host, nullptr, hints, res);
  }
  return rc;
}

void clear_entry(pm_node *e) {
  // The adapter arrays belong to the entry and must be freed before memset wipes the pointers. The
  // entry must therefore hold null or allocated pointers when it comes in.
  free(e->mpi_adapters);
  free(e->qmsg_adapters);
  memset(e, 0, sizeof *e);
}

// The first word of text (ended by a blank, tab or newline) into a new text.
char *first_word(const char *text) {
  // Text without a separator is taken whole, and text that starts with one gives an empty word.
  // The caller frees the result.
  size_t n = strcspn(text, " \t\n");
  char *w = static_cast<char *>(PM_MALLOC(n + 1));
  memcpy(w, text, n);
  w[n] = '\0';
  return w;
}

int read_pool(const char *after_at, int nprocs) {
  // Blanks after the "@" are allowed, so "@ fast" and "@fast" both name the pool fast.
  char *pool = first_word(after_at + strspn(after_at, " \t"));
  char pool_field[PM_NAME_MAX];
  if (*pool == '\0' || !copy_field(pool_field, sizeof pool_field, pool)) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 27, *pool ? pool : "@");
    free(pool);
    return -1;
  }
  free(pool);
  int flags = mp_adapter_use | mp_cpu_use;
  // Each pair of flags gets its default separately, so a chosen adapter use does not disturb the
  // CPU default. A pool defaults to dedicated and unique, whereas read_host defaults to shared and
  // multiple.
  if (!(flags & (NODE_DEDICATED_ADAPTER | NODE_SHARED_ADAPTER))) flags |= NODE_DEDICATED_ADAPTER;
  if (!(flags & (NODE_UNIQUE_CPU | NODE_MULTIPLE_CPU))) flags |= NODE_UNIQUE_CPU;
  for (int t = 0; t < nprocs; t++) {
    clear_entry(&nodes[t]);
    memcpy(nodes[t].pool, pool_field, sizeof pool_field);
    nodes[t].flags = flags;
    _sayDebug_noX(1, "Initializing nodes[%d].flags=%d, nodes[%d].poolname=%s", t, flags, t, nodes[t].pool);
  }
  // setup_job_string reads this to write the pool requirement and the node counts.
  pm_pools_used = 1;
  return nprocs;
}

// The address family of host, or -1 after message 27.
int family_of(const char *host, int *retries_left) {
  addrinfo *res = nullptr;
  int rc = lookup(host, nullptr, &res, retries_left);
  // Only the first address returned counts for the family.
  int family = rc == 0 && res ? res->ai_family : -1;
  if (res) freeaddrinfo(res);
  if (family != AF_INET && family != AF_INET6) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 27, host);
    return -1;
  }
  return family;
}

// Resolves the host of task t.  Returns 0, -1 after message 27, or the
// resolver's negative status.
int read_host(const char *host, int t, int *retries_left) {
  // The copy is not used further; it rejects a name that is too long before any lookup is made.
  char probe[PM_NAME_MAX];
  if (!copy_field(probe, sizeof probe, host)) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 27, host);
    return -1;
  }
  auto known = resolved.find(host);
  int family = known != resolved.end() ? known->second.family : family_of(host, retries_left);
  if (family < 0) return -1;
  if (isFamily != AF_UNSPEC && family != isFamily) _sayMessage_noX(MSG_ERROR, jobrun_cat, 27, host);
  isFamily = family;

  pm_node *e = &nodes[t];
  // The entry is cleared before the resolver or the cached data writes to it; later it would erase
  // the name and address.
  clear_entry(e);
  if (known != resolved.end()) {
    memcpy(e->name, known->second.name, sizeof e->name);
    memcpy(e->addr, known->second.addr, sizeof e->addr);
  } else {
    // Success is 1 or 0 from the IPv4 resolver and 0 from the IPv6 one, so only a negative status
    // is a failure.
    int status = family == AF_INET ? pm_get_in_addr_4(host, e) : pm_get_in_addr_6(host, e);
    if (status < 0) return status;
    resolved_host r = {family, {}, {}};
    memcpy(r.name, e->name, sizeof r.name);
    memcpy(r.addr, e->addr, sizeof r.addr);
    resolved.emplace(host, r);
  }
  e->vaddr[0] = '\0';
  // The usage options count only for a handed-over allocation; otherwise the flags start at 0 and
  // become shared and multiple.
  e->flags = alloc_mode == PM_ALLOC_HANDED_OVER ? (mp_adapter_use | mp_cpu_use) : 0;
  if (!(e->flags & (NODE_DEDICATED_ADAPTER | NODE_SHARED_ADAPTER))) e->flags |= NODE_SHARED_ADAPTER;
  if (!(e->flags & (NODE_UNIQUE_CPU | NODE_MULTIPLE_CPU))) e->flags |= NODE_MULTIPLE_CPU;
  char stamp[32];
  _sayDebug_noX(1, "%s task %d %s %s %d", formTime(stamp, sizeof stamp), t, e->name, e->addr, e->flags);
  return 0;
}

void write_use_words(FILE *fp, int flags) {
  if (flags & NODE_SHARED_ADAPTER) fprintf(fp, " %s ", "shared");
  if (flags & NODE_DEDICATED_ADAPTER) fprintf(fp, " %s ", "dedicated");
  if (flags & NODE_UNIQUE_CPU) fprintf(fp, " %s ", "unique");
  if (flags & NODE_MULTIPLE_CPU) fprintf(fp, " %s ", "multiple");
}

const char *first_addr(const adapter *a, int count) { return a && count > 0 ? a[0].addr : ""; }
}  // namespace

int pm_read_hostfile(FILE *fp, int nprocs) {
  // retries_left is one budget for the family lookups of the whole file, not for each host.
  int task = 0, retries_left = EAI_AGAIN_RETRIES, result = 0;
  char *line = nullptr;
  size_t cap = 0;
  isFamily = AF_UNSPEC;
  resolved.clear();
  // The task count is tested first, so lines beyond the last needed task are not read. getline
  // reuses and enlarges the same buffer, which is why every way out frees line.
  while (task < nprocs && getline(&line, &cap, fp) != -1) {
    const char *p = line + strspn(line, " \t");
    // Skipped lines use up no task number. pm_save_hostfile puts its details behind "!", so they
    // are passed over when a saved list is read back.
    if (*p == '\0' || *p == '\n' || *p == '!' || *p == '*') continue;
    if (*p == '@') {
      // A pool line stands for all tasks and cannot follow a host line; it is also refused when
      // mp_dkfile is set.
      if (task > 0) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 539);
        result = -1;
      } else if (mp_dkfile) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 396);
        result = -1;
      } else {
        result = read_pool(p + 1, nprocs);
      }
      free(line);
      return result;
    }
    char *host = first_word(p);
    result = read_host(host, task, &retries_left);
    free(host);
    if (result < 0) {
      free(line);
      return result;
    }
    task++;
  }
  free(line);
  if (task < nprocs) _sayDebug_noX(2, "Unexpected EOF on allocation file for task %d", task);
  // A short file is not an error here: 3 hosts for 4 tasks return 3, and the entry of the fourth
  // task is left untouched. The caller has to compare the result with nprocs.
  return task;
}

int pm_get_in_addr_4(const char *host, pm_node *entry) {
  in_addr dotted;
  hostent *hp;
  int fail;
  if (inet_pton(AF_INET, host, &dotted) == 1) {
    hp = gethostbyaddr(&dotted, sizeof dotted, AF_INET);
    // The code tells which way failed, and it goes into the message: -1 for a dotted address, -2
    // for a name.
    fail = -1;
  } else if (alloc_mode == PM_ALLOC_HANDED_OVER) {
    // A handed-over name is taken as written without a lookup, so the address stays empty and the
    // result is 0 instead of 1.
    if (!copy_field(entry->name, sizeof entry->name, host)) {
      say_resolver_failure("IPv4...(have_hp=%d)...%s: host name too long.\n", -2, host);
      return -2;
    }
    entry->addr[0] = entry->vaddr[0] = '\0';
    return 0;
  } else {
    hp = gethostbyname(host);
    fail = -2;
  }
  if (!hp || hp->h_addrtype != AF_INET || !hp->h_addr_list[0]) {
    say_resolver_failure("IPv4...(have_hp=%d)...%s.\n", fail, host);
    return fail;
  }
  // The official name is stored, which may differ from the one in the file.
  if (!copy_field(entry->name, sizeof entry->name, hp->h_name)) {
    say_resolver_failure("IPv4...(have_hp=%d)...%s: official host name too long.\n", -2, host);
    return -2;
  }
  if (!inet_ntop(AF_INET, hp->h_addr_list[0], entry->addr, sizeof entry->addr)) {
    say_resolver_failure("IPv4...(have_hp=%d)...%s.\n", fail, host);
    return fail;
  }
  return 1;
}

int pm_get_in_addr_6(const char *host, pm_node *entry) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  // AI_V4MAPPED lets a host with only IPv4 addresses answer in the mapped form, such as
  // ::ffff:10.0.0.1. AI_CANONNAME asks for the name used below.
  hints.ai_flags = AI_CANONNAME | AI_V4MAPPED;
  addrinfo *res = nullptr;
  int retries_left = EAI_AGAIN_RETRIES;
  int status = 0;
  int rc = lookup(host, &hints, &res, &retries_left);
  char text[INET6_ADDRSTRLEN];
  char name[NI_MAXHOST];
  if (rc != 0 || !res) {
    _sayDebug_noX(2, "Error using getaddrinfo: %s\n", gai_strerror(rc != 0 ? rc : EAI_NONAME));
    status = -1;
  } else if (!inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, text,
                        sizeof text) ||
             !copy_field(entry->addr, sizeof entry->addr, text)) {
    status = -2;
  } else {
    entry->vaddr[0] = '\0';
    const char *canon = res->ai_canonname;
    // A colon means the canonical name is just a numeric address, so a reverse lookup is tried.
    // NI_NAMEREQD makes that lookup fail rather than return digits again.
    if (canon && !strchr(canon, ':')) {
      snprintf(name, sizeof name, "%s", canon);
    } else {
      rc = getnameinfo(res->ai_addr, res->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD);
      if (rc != 0) {
        _sayDebug_noX(2, "Error using getnameinfo: %s\n", gai_strerror(rc));
        status = -3;
      }
    }
    if (status == 0 && !copy_field(entry->name, sizeof entry->name, name)) status = -3;
  }
  if (res) freeaddrinfo(res);
  // The status names the failed step: -1 for the lookup, -2 for the address text, -3 for the name.
  if (status != 0) say_resolver_failure("IPv6...(rc=%d)...%s.\n", status, host);
  return status;
}

int pm_save_hostfile(const char *path, int nprocs) {
  if (!path || !*path) return 0;
  // A symbolic link at the name is not followed: the file written is the
  // one the user named.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!fp) {
    // If fdopen fails, the descriptor is still owned here and must be closed; after success fclose
    // closes it.
    if (fd >= 0) close(fd);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 541, path);
    return 1;
  }
  fprintf(fp, "%c %s: allocation file %d tasks\n", '!', path, nprocs);
  for (int t = 0; t < nprocs; t++) {
    const pm_node &e = nodes[t];
    fprintf(fp, "  %s ", e.name);
    if (!interactive_dk) write_use_words(fp, e.flags);
    fputc('\n', fp);
    const char *mpi_ip = first_addr(e.mpi_adapters, e.mpi_instances);
    const char *qmsg_ip = first_addr(e.qmsg_adapters, e.qmsg_instances);
    // With mp_msg_api 3 both this line and the next are written, one for each kind of adapter.
    if (mp_msg_api == 1 || mp_msg_api == 3) fprintf(fp, "%c external_IP %s  GVL_IP %s\n", '!', e.addr, mpi_ip);
    if (mp_msg_api == 2 || mp_msg_api == 3 || mp_msg_api == 4)
      fprintf(fp, "%c external_IP %s  QMSG_IP %s\n", '!', e.addr, qmsg_ip);
    if (e.pool[0]) fprintf(fp, "%c %c%s\n", '!', '@', e.pool);
  }
  if (ferror(fp) | fclose(fp)) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 541, path);
    return 1;
  }
  return 0;
}
