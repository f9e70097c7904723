/*
 * Lock words, clock reads, time stamps, growable texts and environment settings are built here on
 * atomic builtins and libc calls. The locks rest on one compare-and-swap: pm_spin_lock retries
 * _check_lock, which wraps cmpxchg2, until the word goes from 0 to 1. The allocation wrappers turn
 * a null result into pm_memory_exhausted, which takes such a lock, frees a reserve block so that
 * the message and the hook have memory, and ends the process. free_when_memory_exhausted must be
 * filled beforehand; while it is null the process exits without message or hook.
 */
#include "x_compat_linux.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pm_common.h"

// ---- lock words -----------------------------------------------------------

int cmpxchg2(pm_lock_t *word, int32_t expected, int32_t new_value) {
  // The builtin stores the value it found in expected, which is only this call's copy. The
  // exchange is the strong form, so 0 means that the word really held another value.
  return __atomic_compare_exchange_n(word, &expected, new_value, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}

int _check_lock(pm_lock_t *word, int32_t expected, int32_t new_value) {
  // Inverted against cmpxchg2: 0 means that the word was changed and the lock is taken.
  return cmpxchg2(word, expected, new_value) ? 0 : 1;
}

// Release order makes the writes done under the lock visible before another thread can see the
// word free.
void _clear_lock(pm_lock_t *word, int32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

int32_t fetch_and_add(pm_lock_t *word, int32_t amount) {
  for (;;) {
    int32_t old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    // If another thread changes the word after the load, the exchange fails and the sum is made
    // again from the new value.
    if (cmpxchg2(word, old, old + amount)) return old;
  }
}

void pm_spin_lock(pm_lock_t *word, unsigned sleep_us) {
  while (_check_lock(word, 0, 1) != 0) usleep(sleep_us);
}

// ---- clock ----------------------------------------------------------------

void readrtc(pm_rtc_t *t) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  t->sec = static_cast<int32_t>(tv.tv_sec);
  t->usec = static_cast<int32_t>(tv.tv_usec);
}

int read_real_time(pm_real_time_t *t) {
  if (t == nullptr) return 1;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  t->flag = 0;
  t->sec = static_cast<int32_t>(tv.tv_sec);
  t->nsec = static_cast<int32_t>(tv.tv_usec) * 1000;
  return 0;
}

int time_base_to_time(pm_real_time_t *) { return 0; }

char *formTime(char *buf, int buflen) {
  if (buf == nullptr || buflen <= 0) return buf;
  memset(buf, 0, static_cast<size_t>(buflen));
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm tmv;
  localtime_r(&secs, &tmv);
  size_t n = strftime(buf, static_cast<size_t>(buflen), "%m/%d %H:%M:%S", &tmv);
  // strftime returns 0 when the date does not fit, and the fraction is then left out. With 25
  // bytes the date takes 14, which leaves 11 for the 8 characters of the fraction and the NUL.
  if (n > 0 && n < static_cast<size_t>(buflen))
    snprintf(buf + n, static_cast<size_t>(buflen) - n, ".%06d ", static_cast<int>(tv.tv_usec));
  return buf;
}

// ---- settings -------------------------------------------------------------

int pm_set_msglevels(int infolevel) {
  static const unsigned message_levels[7] = {2, 1, 0, 0, 0, 0, 0};
  static const int debug_levels[7] = {0, 0, 0, 1, 2, 3, 4};
  // A negative level becomes a large unsigned value and takes the out-of-range pair: message level
  // 0, debug level 2.
  unsigned v = static_cast<unsigned>(infolevel);
  unsigned msg = v < 7 ? message_levels[v] : 0;
  int dbg = v < 7 ? debug_levels[v] : 2;
  setMessageLevel_noX(msg);
  return setDebugLevel_noX(dbg);
}

int pm_putenv(const char *name, const char *value) {
  size_t nlen = strlen(name), vlen = strlen(value);
  char *text = static_cast<char *>(malloc(nlen + vlen + 2));
  if (text == nullptr) PM_OUT_OF_MEMORY();
  memcpy(text, name, nlen);
  text[nlen] = '=';
  memcpy(text + nlen + 1, value, vlen + 1);
  // putenv keeps this very pointer in the environment, so freeing text would leave a dangling
  // entry.
  return putenv(text);
}

int strappend(char **buf, int *size, int *len, const char *text) {
  if (*size == 0 || *buf == nullptr) {
    char *fresh = static_cast<char *>(malloc(1024));
    if (fresh == nullptr) return 1;
    *buf = fresh;
    *size = 1024;
    *len = 0;
    fresh[0] = '\0';
  } else if (*len < 0 || *size < 0) {
    return -1;
  }
  size_t add = text ? strlen(text) : 0;
  size_t needed = add + static_cast<size_t>(*len) + 1;
  if (needed > static_cast<size_t>(INT32_MAX)) return 1;
  if (needed > static_cast<size_t>(*size)) {
    size_t shortfall = needed - static_cast<size_t>(*size);
    // Small shortfalls grow by 1024 to save later calls: size 1024 and needed 1101 give 2048,
    // while needed 6001 gives exactly 6001. The realloc may move the buffer, so text must not
    // point into it.
    size_t new_size = shortfall <= 1023 ? static_cast<size_t>(*size) + 1024 : needed;
    char *grown = static_cast<char *>(realloc(*buf, new_size));
    if (grown == nullptr) return 1;
    *buf = grown;
    *size = static_cast<int>(new_size);
  }
  memcpy(*buf + *len, text ? text : "", add + 1);
  *len += static_cast<int>(add);
  return 0;
}

// ---- memory exhaustion ----------------------------------------------------

pm_lock_t mem_exhausted_lock = 0;
void *free_when_memory_exhausted = nullptr;
void (*pm_memory_exhausted_hook)(const char *module, int line) = nullptr;

const char *pm_module_name(const char *file, char *out, size_t outlen) {
  const char *base = strrchr(file, '/');
  base = base ? base + 1 : file;
  size_t n = strcspn(base, ".");
  // Longer names are cut to leave room for the NUL; outlen must be at least 1.
  if (n >= outlen) n = outlen - 1;
  memcpy(out, base, n);
  out[n] = '\0';
  return out;
}

void pm_memory_exhausted(const char *file, int line) {
  char module[64];
  pm_module_name(file, module, sizeof module);
  pm_spin_lock(&mem_exhausted_lock, 500);
  if (free_when_memory_exhausted != nullptr) {
    free(free_when_memory_exhausted);
    free_when_memory_exhausted = nullptr;
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 1, module, line);
    if (pm_memory_exhausted_hook) pm_memory_exhausted_hook(module, line);
  }
  _clear_lock(&mem_exhausted_lock, 0);
  exit(1);
}

void *pm_malloc_or_die(size_t n, const char *file, int line) {
  void *p = malloc(n ? n : 1);
  if (p == nullptr) pm_memory_exhausted(file, line);
  return p;
}

void *pm_calloc_or_die(size_t n, size_t size, const char *file, int line) {
  void *p = calloc(n ? n : 1, size ? size : 1);
  if (p == nullptr) pm_memory_exhausted(file, line);
  return p;
}

void *pm_realloc_or_die(void *old, size_t n, const char *file, int line) {
  void *p = realloc(old, n ? n : 1);
  if (p == nullptr) pm_memory_exhausted(file, line);
  return p;
}

char *pm_strdup_or_die(const char *s, const char *file, int line) {
  char *p = strdup(s ? s : "");
  if (p == nullptr) pm_memory_exhausted(file, line);
  return p;
}
