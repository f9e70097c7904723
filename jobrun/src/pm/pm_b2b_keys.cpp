// The two fixed keys of the identity cipher: built-in values, optionally
// replaced by a root-owned keys file, and the key shortening that uses them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pm_b2b.h"
#include "pm_common.h"
#include "pm_paths.h"
#include "sayMessage.h"

const uint8_t pm_b2b_default_key1[8] = {0x3A, 0x91, 0x5C, 0xE7, 0x08, 0xB4, 0x6D, 0x2F};
const uint8_t pm_b2b_default_key2[8] = {0xC5, 0x1E, 0x72, 0x9B, 0x4A, 0xF0, 0x37, 0x86};

int pm_b2b_keys_loaded = 0;

// Schedules of the first and the second fixed key.
static pm_des_schedule b2b_fixed1, b2b_fixed2;

// Larger files are not keys files.
static const int KEYS_FILE_MAX = 4096;

static void set_keys(const uint8_t k1[8], const uint8_t k2[8]) {
  initktab(k1, b2b_fixed1);
  initktab(k2, b2b_fixed2);
  pm_b2b_keys_loaded = 1;
  pm_b2b_forget_schedule();
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Parses "<16 hex digits>" followed only by blanks; returns false otherwise.
static bool parse_key(const char *p, const char *end, uint8_t key[8]) {
  if (end - p < 16)
    return false;
  for (int i = 0; i < 8; i++) {
    int hi = hex_value(p[2 * i]), lo = hex_value(p[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    key[i] = uint8_t(hi * 16 + lo);
  }
  for (p += 16; p < end; p++)
    if (!is_blank(*p))
      return false;
  return true;
}

// Parses one line; seen bit 1 for key1, bit 2 for key2.  False when the line
// is neither blank, a comment nor a first setting of a key.
static bool parse_line(const char *p, const char *end, uint8_t k1[8], uint8_t k2[8], int *seen) {
  while (p < end && is_blank(*p))
    p++;
  if (p == end || *p == '#')
    return true;
  if (end - p < 5 || std::strncmp(p, "key", 3) != 0 || (p[3] != '1' && p[3] != '2') || !is_blank(p[4]))
    return false;
  int which = p[3] == '1' ? 1 : 2;
  if (*seen & which)
    return false;
  for (p += 5; p < end && is_blank(*p);)
    p++;
  if (!parse_key(p, end, which == 1 ? k1 : k2))
    return false;
  *seen |= which;
  return true;
}

static bool parse_keys(const char *text, int len, uint8_t k1[8], uint8_t k2[8]) {
  int seen = 0;
  const char *p = text, *end = text + len;
  while (p < end) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
    const char *line_end = nl != nullptr ? nl : end;
    if (!parse_line(p, line_end, k1, k2, &seen))
      return false;
    p = line_end + 1;
  }
  return seen == 3;
}

// Reads a trusted keys file: 1 read, 0 no such file, -1 rejected (*why
// says why).
static int read_keys_file(const char *path, uint8_t k1[8], uint8_t k2[8], const char **why) {
  // Non-blocking, so that a FIFO at the path cannot stall the open.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = "cannot be opened";
    return errno == ENOENT ? 0 : -1;
  }
  struct stat st;
  char text[KEYS_FILE_MAX + 1];
  int len = 0;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  *why = "not a regular file owned by root and writable by root only";
  while (ok) {
    ssize_t got = read(fd, text + len, size_t(KEYS_FILE_MAX + 1 - len));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 || len + got > KEYS_FILE_MAX) {
      ok = false;
      *why = got < 0 ? "cannot be read" : "too large";
    } else if (got == 0) {
      break;
    } else {
      len += int(got);
    }
  }
  close(fd);
  if (!ok)
    return -1;
  if (!parse_keys(text, len, k1, k2)) {
    *why = "malformed";
    return -1;
  }
  return 1;
}

int pm_b2b_load_keys(const char *path) {
  uint8_t k1[8], k2[8];
  const char *why = "";
  int got = path != nullptr ? read_keys_file(path, k1, k2, &why) : 0;
  if (got == 1) {
    set_keys(k1, k2);
    return PM_B2B_KEYS_FROM_FILE;
  }
  // A keys file that exists but cannot be used is said plainly: the two
  // programs would otherwise disagree on the keys without a word.
  if (got < 0) {
    char text[512];
    snprintf(text, sizeof text, "the keys file %s %s; the built-in keys are used", path, why);
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 551, static_cast<const char *>(text));
  }
  set_keys(pm_b2b_default_key1, pm_b2b_default_key2);
  return got == 0 ? PM_B2B_KEYS_DEFAULT : PM_B2B_KEYS_REJECTED;
}

void shortnkey(uint8_t key[8]) {
  if (!pm_b2b_keys_loaded)
    pm_b2b_load_keys(PM_KEYS_FILE);
  uint8_t copy[8];
  for (int i = 0; i < 8; i++)
    key[i] &= 0xFE;
  std::memcpy(copy, key, 8);
  pm_des_block(PM_B2B_ENCIPHER, b2b_fixed1, key);
  for (int i = 0; i < 8; i++)
    key[i] = uint8_t((key[i] ^ copy[i]) & (i % 2 == 0 ? 0x0E : 0xFE));
  pm_des_block(PM_B2B_ENCIPHER, b2b_fixed2, key);
}
