// The I/O node file: every task of the job that runs on a host named in the
// file is an I/O task.
#include "pm_ionode_file.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact_setup_tree.h"
#include "pm_tables.h"


namespace {
constexpr int REC_CHUNK = 512;       // the record table grows by this many
constexpr int EAI_AGAIN_RETRIES = 101;

// The family-dependent helpers of the job.
int (*pm_gethostbyname)(const char *, ionode_rec *) = pm_gethostbyname_4;
int (*qv_compare)(const void *, const void *) = qv_compare_in4;
int (*cmp_addr)(const void *, const void *) = cmp_addr_in4;

void choose_helpers() {
  bool v4 = isFamily == AF_INET;
  pm_gethostbyname = v4 ? pm_gethostbyname_4 : pm_gethostbyname_6;
  qv_compare = v4 ? qv_compare_in4 : qv_compare_in6;
  cmp_addr = v4 ? cmp_addr_in4 : cmp_addr_in6;
}

bool resolved(int rc) { return isFamily == AF_INET ? rc == 1 : rc == 0; }

void address_text(const ionode_rec &r, char *out, socklen_t len) {
  if (!inet_ntop(isFamily == AF_INET ? AF_INET : AF_INET6, r.addr, out, len)) snprintf(out, len, "?");
}

// The first word of a line (blank, tab and newline separate words); an
// empty text when the line holds none.
void first_word(const char *line, char **word) {
  size_t start = strspn(line, " \t\n");
  size_t n = strcspn(line + start, " \t\n");
  *word = static_cast<char *>(PM_MALLOC(n + 1));
  memcpy(*word, line + start, n);
  (*word)[n] = '\0';
}

// Reads every host of the file into *recs.  Returns the record count, or -1
// after message 512.
int read_records(FILE *fp, ionode_rec **recs) {
  int count = 0, room = 0;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t got;
  while ((got = getline(&line, &cap, fp)) != -1) {
    char *word;
    first_word(line, &word);
    if (*word == '\0') {  // a line without a host name is skipped
      free(word);
      continue;
    }
    if (count == room) {
      room += REC_CHUNK;
      *recs = static_cast<ionode_rec *>(PM_REALLOC(*recs, sizeof(ionode_rec) * room));
    }
    memset(&(*recs)[count], 0, sizeof(ionode_rec));
    int rc = pm_gethostbyname(word, &(*recs)[count]);
    free(word);
    if (!resolved(rc)) {
      if (got > 0 && line[got - 1] == '\n') line[got - 1] = '\0';
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 512, line);
      free(line);
      return -1;
    }
    count++;
  }
  free(line);
  return count;
}

// Appends ":t" for every master table entry from *j on that has r's address
// (the table is sorted, so they follow each other).  Returns the number
// appended; *j ends past them, or is 0 when there was none.
int collect_tasks(const ionode_rec &r, int ntasks, int *j, char **list, int *size, int *len) {
  int k = *j;
  while (k < ntasks && !cmp_addr(r.addr, master_tbl[k].addr)) k++;
  if (k == ntasks) {
    *j = 0;
    return 0;
  }
  int found = 0;
  for (; k < ntasks && cmp_addr(r.addr, master_tbl[k].addr); k++, found++) {
    char num[16];
    snprintf(num, sizeof num, ":%d", master_tbl[k].task);
    if (strappend(list, size, len, num) != 0) PM_OUT_OF_MEMORY();
  }
  *j = k;
  return found;
}
}  // namespace

int pm_gethostbyname_4(const char *name, ionode_rec *rec) {
  struct hostent *hp = gethostbyname(name);
  if (!hp || hp->h_addrtype != AF_INET || !hp->h_addr_list[0]) return -1;
  memcpy(rec->addr, hp->h_addr_list[0], 4);
  return 1;
}

int pm_gethostbyname_6(const char *name, ionode_rec *rec) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  // IPv4-only hosts are mapped, as the task table's addresses are.
  hints.ai_flags = AI_CANONNAME | AI_V4MAPPED;
  struct addrinfo *res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  for (int tries = 0; rc == EAI_AGAIN; tries++) {
    if (tries == EAI_AGAIN_RETRIES) {
      _sayDebug_noX(2, "getaddrinfo():rc = EAI_AGAIN, exceeded RETRY limit\n");
      break;
    }
    usleep(100);
    rc = getaddrinfo(name, nullptr, &hints, &res);
  }
  if (rc != 0) return rc;
  if (!res) return EAI_NONAME;
  memcpy(rec->addr, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, 16);
  freeaddrinfo(res);
  return 0;
}

int qv_compare_in4(const void *a, const void *b) {
  uint32_t x = pm_addr_word(static_cast<const ionode_rec *>(a)->addr);
  uint32_t y = pm_addr_word(static_cast<const ionode_rec *>(b)->addr);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int qv_compare_in6(const void *a, const void *b) {
  const unsigned char *x = static_cast<const ionode_rec *>(a)->addr;
  const unsigned char *y = static_cast<const ionode_rec *>(b)->addr;
  for (int w = 0; w < 16; w += 4) {
    uint32_t kx = pm_addr_word(x + w), ky = pm_addr_word(y + w);
    if (kx != ky) return kx < ky ? -1 : 1;
  }
  return 0;
}

int cmp_addr_in4(const void *a, const void *b) { return memcmp(a, b, 4) == 0; }

int cmp_addr_in6(const void *a, const void *b) { return memcmp(a, b, 16) == 0; }

int parse_ionode_file(int ntasks, char **list) {
  const char *path = mp_ionodefile ? mp_ionodefile : "";
  FILE *fp = fopen(path, "r");
  if (!fp) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 511, path);
    return -1;
  }
  choose_helpers();
  ionode_rec *recs = nullptr;
  int count = read_records(fp, &recs);
  fclose(fp);
  if (count < 0) {
    free(recs);
    return -1;
  }
  if (count == 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 513, path);
    free(recs);
    return -1;
  }
  qsort(recs, count, sizeof(ionode_rec), qv_compare);

  char *tasks = nullptr;
  int size = 0, len = 0, io_count = 0, j = 0;
  if (strappend(&tasks, &size, &len, "") != 0) PM_OUT_OF_MEMORY();
  for (int i = 0; i < count; i++) {
    char text[INET6_ADDRSTRLEN];
    if (i > 0 && cmp_addr(recs[i].addr, recs[i - 1].addr)) {
      address_text(recs[i], text, sizeof text);
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 516, text);
      continue;
    }
    int found = collect_tasks(recs[i], ntasks, &j, &tasks, &size, &len);
    if (found == 0) {
      address_text(recs[i], text, sizeof text);
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 515, text);
    }
    io_count += found;
  }
  free(recs);
  if (io_count == 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 514, path);
    free(tasks);
    return -1;
  }
  char head[16];
  snprintf(head, sizeof head, "%d", io_count);
  *list = static_cast<char *>(PM_MALLOC(strlen(head) + len + 1));
  snprintf(*list, strlen(head) + len + 1, "%s%s", head, tasks);
  free(tasks);
  return 0;
}
