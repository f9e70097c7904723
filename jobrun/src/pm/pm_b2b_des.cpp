// The DES block cipher: key schedule and one 8-byte block.  Blocks and keys
// are bytes in the standard order (first byte most significant), so the
// code is the same on little- and big-endian hosts and on 32- and 64-bit
// builds.  Bits are numbered 1 (most significant) upward as in the standard.
#include "pm_b2b.h"

namespace {

// Initial permutation and its inverse.
constexpr uint8_t IP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t FP[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

// Permutation of the S-box outputs.
constexpr uint8_t P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                           2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Key schedule: permuted choices 1 and 2 and the left shifts per round.
constexpr uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                             10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                             63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                             14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                             23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                             41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                             44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// The eight S-boxes, each 4 rows of 16.
constexpr uint8_t SBOX[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit n (1..32) of a word.
constexpr uint32_t bit32(uint32_t w, int n) { return (w >> (32 - n)) & 1u; }

// The S-boxes combined with P: SP[i][v] is the round function's output for
// the 6-bit input v of S-box i alone.
struct SpTables {
  uint32_t t[8][64];
};
constexpr SpTables make_sp() {
  SpTables sp{};
  for (int i = 0; i < 8; i++) {
    for (int v = 0; v < 64; v++) {
      int row = ((v >> 4) & 2) | (v & 1);
      int col = (v >> 1) & 15;
      uint32_t s = uint32_t(SBOX[i][row * 16 + col]) << (28 - 4 * i);
      uint32_t out = 0;
      for (int j = 0; j < 32; j++)
        out |= bit32(s, P[j]) << (31 - j);
      sp.t[i][v] = out;
    }
  }
  return sp;
}
constexpr SpTables SP = make_sp();

inline uint32_t rotl(uint32_t w, int n) { return (w << n) | (w >> (32 - n)); }

// A 64-bit block as two words; bit n (1..64) of it.
inline uint32_t bit64(uint32_t hi, uint32_t lo, int n) {
  return n <= 32 ? bit32(hi, n) : bit32(lo, n - 32);
}

// Applies a 64-entry bit permutation to the block (hi, lo).
void permute64(const uint8_t table[64], uint32_t &hi, uint32_t &lo) {
  uint32_t h = 0, l = 0;
  for (int j = 0; j < 32; j++) {
    h |= bit64(hi, lo, table[j]) << (31 - j);
    l |= bit64(hi, lo, table[32 + j]) << (31 - j);
  }
  hi = h;
  lo = l;
}

uint32_t load_be(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void store_be(uint32_t w, uint8_t *p) {
  p[0] = uint8_t(w >> 24);
  p[1] = uint8_t(w >> 16);
  p[2] = uint8_t(w >> 8);
  p[3] = uint8_t(w);
}

// The round function of r under the round key (k0, k1): the expansion E
// gives S-box i the bits 4i..4i+5 of r (bit 0 meaning bit 32, bit 33 bit 1),
// which a left rotation by 4i+5 brings to the low six bits.  The round key
// holds the six key bits of S-boxes 0-3 in the bytes of k0, 4-7 in k1.
inline uint32_t feistel(uint32_t r, uint32_t k0, uint32_t k1) {
  return SP.t[0][(rotl(r, 5) ^ (k0 >> 24)) & 0x3F] ^ SP.t[1][(rotl(r, 9) ^ (k0 >> 16)) & 0x3F] ^
         SP.t[2][(rotl(r, 13) ^ (k0 >> 8)) & 0x3F] ^ SP.t[3][(rotl(r, 17) ^ k0) & 0x3F] ^
         SP.t[4][(rotl(r, 21) ^ (k1 >> 24)) & 0x3F] ^ SP.t[5][(rotl(r, 25) ^ (k1 >> 16)) & 0x3F] ^
         SP.t[6][(rotl(r, 29) ^ (k1 >> 8)) & 0x3F] ^ SP.t[7][(rotl(r, 1) ^ k1) & 0x3F];
}

}  // namespace

void initktab(const uint8_t key[8], uint32_t ks[64]) {
  uint32_t khi = load_be(key), klo = load_be(key + 4);
  // C and D: 28 bits each, right-aligned.
  uint32_t c = 0, d = 0;
  for (int j = 0; j < 28; j++) {
    c |= bit64(khi, klo, PC1[j]) << (27 - j);
    d |= bit64(khi, klo, PC1[28 + j]) << (27 - j);
  }
  for (int round = 0; round < 16; round++) {
    int s = SHIFTS[round];
    c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFFu;
    d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFFu;
    // C and D side by side as bits 1..56 of (hi, lo).
    uint32_t hi = (c << 4) | (d >> 24), lo = d << 8;
    uint32_t w[2] = {0, 0};
    for (int j = 0; j < 48; j++) {
      int box = j / 6;
      w[box / 4] |= bit64(hi, lo, PC2[j]) << (8 * (3 - box % 4) + (5 - j % 6));
    }
    ks[2 * round] = w[0];
    ks[2 * round + 1] = w[1];
    ks[32 + 2 * (15 - round)] = w[0];
    ks[32 + 2 * (15 - round) + 1] = w[1];
  }
}

void pm_des_block(int mode, const uint32_t ks[64], uint8_t block[8]) {
  const uint32_t *k = mode == PM_B2B_DECIPHER ? ks + 32 : ks;
  uint32_t l = load_be(block), r = load_be(block + 4);
  permute64(IP, l, r);
  // Two rounds per pass, so that the halves never need swapping.
  for (int i = 0; i < 32; i += 4) {
    l ^= feistel(r, k[i], k[i + 1]);
    r ^= feistel(l, k[i + 2], k[i + 3]);
  }
  // The output of the last round is R16 L16.
  permute64(FP, r, l);
  store_be(r, block);
  store_be(l, block + 4);
}
