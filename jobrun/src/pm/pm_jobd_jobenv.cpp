/*
 * Keeps the job's settings in a growable, NULL-terminated vector of heap texts that is searched
 * from the front. pm_job_env_take fills it, and lookups and settings work on it until in_process
 * diverts both to the process environment. The vector owns its texts, so a pointer from a lookup
 * into it lasts only until that name is set again or new content is taken.
 */
#include "pm_jobd_jobenv.h"

#include <cstdlib>
#include <cstring>

#include "x_compat_linux.h"

namespace {

char **job_env = nullptr;
int job_count = 0;
int job_room = 0;
bool in_process = false;  // the process environment is the job's

// The entry of NAME, or -1.
int find(const char *name) {
  size_t n = strlen(name);
  for (int i = 0; i < job_count; i++)
    if (strncmp(job_env[i], name, n) == 0 && job_env[i][n] == '=') return i;
  return -1;
}

// Counts entries without the closing nullptr; the extra slot for it is added here, so 16 entries
// already need room for 32.
void make_room(int count) {
  if (count + 1 <= job_room) return;
  int room = job_room > 0 ? job_room : 16;
  while (room < count + 1) room *= 2;
  job_env = static_cast<char **>(PM_REALLOC(job_env, sizeof(char *) * static_cast<size_t>(room)));
  job_room = room;
}

}  // namespace

const char *pm_job_getenv(const char *name) {
  if (in_process) return getenv(name);
  if (name == nullptr || strchr(name, '=') != nullptr) return nullptr;
  int i = find(name);
  return i < 0 ? nullptr : job_env[i] + strlen(name) + 1;
}

void pm_job_setenv(const char *name, const char *value) {
  if (in_process) {
    pm_putenv(name, value);
    return;
  }
  size_t n = strlen(name), v = strlen(value);
  // Built before the old entry is freed, because value may point into that entry.
  char *text = static_cast<char *>(PM_MALLOC(n + v + 2));
  memcpy(text, name, n);
  text[n] = '=';
  memcpy(text + n + 1, value, v + 1);
  int i = find(name);
  if (i >= 0) {
    free(job_env[i]);
    job_env[i] = text;
    return;
  }
  make_room(job_count + 1);
  job_env[job_count++] = text;
  job_env[job_count] = nullptr;
}

void pm_job_env_take(char **texts, int count) {
  for (int i = 0; i < job_count; i++) free(job_env[i]);
  job_count = 0;
  make_room(count);
  // Kept as they came: a lookup finds the first text of a name, as getenv.
  for (int i = 0; i < count; i++)
    if (texts[i] != nullptr) job_env[job_count++] = texts[i];
  job_env[job_count] = nullptr;
}

void pm_job_env_use_process(bool yes) { in_process = yes; }

char **pm_job_environ() {
  make_room(job_count);
  job_env[job_count] = nullptr;
  return job_env;
}
