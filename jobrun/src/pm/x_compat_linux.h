// Lock words, clock reads, growable texts, exported settings and the
// out-of-memory rule shared by jobrun and jobd.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- lock words: 0 free, 1 held -------------------------------------------
typedef volatile int32_t pm_lock_t;

int cmpxchg2(pm_lock_t *word, int32_t expected, int32_t new_value);
int _check_lock(pm_lock_t *word, int32_t expected, int32_t new_value);
void _clear_lock(pm_lock_t *word, int32_t value);
int32_t fetch_and_add(pm_lock_t *word, int32_t amount);

// Takes a lock word, sleeping sleep_us microseconds between tries.
void pm_spin_lock(pm_lock_t *word, unsigned sleep_us);
inline void pm_spin_unlock(pm_lock_t *word) { _clear_lock(word, 0); }

// ---- clock ----------------------------------------------------------------
struct pm_rtc_t {
  int32_t sec;
  int32_t usec;
};
struct pm_real_time_t {
  int32_t flag;
  int32_t sec;
  int32_t nsec;
};
void readrtc(pm_rtc_t *t);
int read_real_time(pm_real_time_t *t);
int time_base_to_time(pm_real_time_t *t);

// "mm/dd HH:MM:SS.uuuuuu " (22 characters); buffers of 25 bytes are enough.
char *formTime(char *buf, int buflen);

// ---- settings -------------------------------------------------------------
// Maps an MP_INFOLEVEL value onto the message and debug levels; returns the
// previous debug level.
int pm_set_msglevels(int infolevel);

// Puts name=value into the environment (the text is never freed).
int pm_putenv(const char *name, const char *value);

// Appends text to a growable buffer (buffer, size, length).  Returns 0, 1 when
// memory ran out (nothing changed) or -1 for a negative size or length.
int strappend(char **buf, int *size, int *len, const char *text);

// ---- memory exhaustion ----------------------------------------------------
extern pm_lock_t mem_exhausted_lock;
extern void *free_when_memory_exhausted;

// Extra work a program does before it exits on memory exhaustion (the daemon
// reports to the launcher and ends its tasks).  Called with the module name
// and line, after message 1 was printed.
extern void (*pm_memory_exhausted_hook)(const char *module, int line);

// Prints message 1 (once per process) with the module and line, runs the hook
// and exits with status 1.
[[noreturn]] void pm_memory_exhausted(const char *file, int line);

// The module name of a source path: "src/pm/pm_alloc.cpp" -> "pm_alloc".
const char *pm_module_name(const char *file, char *out, size_t outlen);

void *pm_malloc_or_die(size_t n, const char *file, int line);
void *pm_calloc_or_die(size_t n, size_t size, const char *file, int line);
void *pm_realloc_or_die(void *p, size_t n, const char *file, int line);
char *pm_strdup_or_die(const char *s, const char *file, int line);

#define PM_OUT_OF_MEMORY() pm_memory_exhausted(__FILE__, __LINE__)
#define PM_MALLOC(n) pm_malloc_or_die((n), __FILE__, __LINE__)
#define PM_CALLOC(n, s) pm_calloc_or_die((n), (s), __FILE__, __LINE__)
#define PM_REALLOC(p, n) pm_realloc_or_die((p), (n), __FILE__, __LINE__)
#define PM_STRDUP(s) pm_strdup_or_die((s), __FILE__, __LINE__)
