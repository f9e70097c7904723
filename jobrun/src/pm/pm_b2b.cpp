// The chained mode for data of any length, and pmb2b with its one-entry
// key schedule cache.
#include "pm_b2b.h"

#include <cstring>

#include "pm_paths.h"

uint32_t pm_b2b_schedule_builds = 0;

// The raw key of the cached schedule (before shortening), and the schedule.
static int b2b_key_prepared = 0;
static uint8_t b2b_raw_key[8];
static pm_des_schedule b2b_schedule;

void pm_b2b_forget_schedule() { b2b_key_prepared = 0; }

uint32_t reverse_order(uint32_t word) {
  return (word >> 24) | ((word >> 8) & 0x0000FF00u) | ((word << 8) & 0x00FF0000u) | (word << 24);
}

int is_swap() {
  const uint32_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1 ? 1 : 0;
}

static void xor8(uint8_t *dst, const uint8_t *src, int n) {
  for (int i = 0; i < n; i++)
    dst[i] ^= src[i];
}

// The last len%8 bytes: exclusive-or with the encipherment of the block
// before them (iv when there is no full block).  Its own inverse.
static void encstring_tail(const uint32_t ks[64], const uint8_t *before, int r, uint8_t *tail) {
  uint8_t s[8];
  std::memcpy(s, before, 8);
  pm_des_block(PM_B2B_ENCIPHER, ks, s);
  xor8(tail, s, r);
}

void encstring(int mode, const uint32_t ks[64], const uint8_t iv[8], int len, uint8_t *data) {
  if (data == nullptr || len <= 0 || (mode != PM_B2B_ENCIPHER && mode != PM_B2B_DECIPHER))
    return;
  int n = len / 8, r = len % 8;
  uint8_t *tail = data + 8 * n;
  const uint8_t *before_tail = n > 0 ? tail - 8 : iv;
  if (mode == PM_B2B_ENCIPHER) {
    const uint8_t *prev = iv;
    for (int k = 0; k < n; k++) {
      uint8_t *b = data + 8 * k;
      xor8(b, prev, 8);
      pm_des_block(PM_B2B_ENCIPHER, ks, b);
      prev = b;
    }
    if (r > 0)
      encstring_tail(ks, before_tail, r, tail);
    return;
  }
  // Deciphering: the tail first, while the last ciphertext block is there.
  if (r > 0)
    encstring_tail(ks, before_tail, r, tail);
  uint8_t prev[8], cur[8];
  std::memcpy(prev, iv, 8);
  for (int k = 0; k < n; k++) {
    uint8_t *b = data + 8 * k;
    std::memcpy(cur, b, 8);
    pm_des_block(PM_B2B_DECIPHER, ks, b);
    xor8(b, prev, 8);
    std::memcpy(prev, cur, 8);
  }
}

void pmb2b(void *data, const char *keytext, uint32_t keynum, int mode, int len) {
  if (data == nullptr || len < 0)
    return;
  if (!pm_b2b_keys_loaded)
    pm_b2b_load_keys(PM_KEYS_FILE);
  if (len == 0)
    len = int(std::strlen(static_cast<const char *>(data)));

  uint8_t raw[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4 && keytext != nullptr && keytext[i] != '\0'; i++)
    raw[i] = uint8_t(keytext[i]);
  for (int i = 0; i < 4; i++)
    raw[4 + i] = uint8_t(keynum >> (8 * i));

  if (!b2b_key_prepared || std::memcmp(raw, b2b_raw_key, 8) != 0) {
    std::memcpy(b2b_raw_key, raw, 8);
    shortnkey(raw);
    initktab(raw, b2b_schedule);
    b2b_key_prepared = 1;
    pm_b2b_schedule_builds++;
  }
  static const uint8_t zero_iv[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  encstring(mode, b2b_schedule, zero_iv, len, static_cast<uint8_t *>(data));
}
