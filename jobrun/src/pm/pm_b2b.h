// User identity cipher: the user's name and group id travel in the start
// block enciphered under a key made from the home host's name and the user
// id.  The block cipher is DES; the key is shortened through two fixed keys
// that every node must share.
//
// This is obfuscation only: the host name and user id travel in clear beside
// the enciphered values and any user can read the fixed keys, so nothing may
// rely on its secrecy.  Authentication is done elsewhere.
#pragma once

#include <cstdint>

// Modes of pmb2b and encstring.
enum : int {
  PM_B2B_DECIPHER = 0,
  PM_B2B_ENCIPHER = 1,
};

// Enciphers (mode 1) or deciphers (mode 0) `len` bytes of `data` in place
// (0: the length of data as a NUL-terminated text; below 0: nothing is done).
// The key is made of the first four bytes of `keytext` (the home host's
// official name, zero bytes when shorter or absent) and the four bytes of
// `keynum` (the user id) in little-endian order.  Absent data does nothing.
// Loads the fixed keys from PM_KEYS_FILE on the first call of the process.
void pmb2b(void *data, const char *keytext, uint32_t keynum, int mode, int len);

// ---- building blocks ------------------------------------------------------
// A key schedule: words 0-31 the 16 round keys in enciphering order (two
// words each), words 32-63 the same keys in deciphering order.
typedef uint32_t pm_des_schedule[64];

// The key schedule of an 8-byte DES key (first byte most significant; the
// lowest bit of each byte is parity and ignored).
void initktab(const uint8_t key[8], uint32_t ks[64]);

// One DES block, in place: enciphered with ks[0..31] (mode 1) or deciphered
// with ks[32..63] (mode 0).
void pm_des_block(int mode, const uint32_t ks[64], uint8_t block[8]);

// Chained mode for any length, in place: full 8-byte blocks in cipher-block
// chaining from `iv`; the last len%8 bytes are exclusive-ored with the DES
// encipherment of the last ciphertext block (of iv when there is no full
// block), in both modes.  Bytes beyond len are untouched; iv is only read.
void encstring(int mode, const uint32_t ks[64], const uint8_t iv[8], int len, uint8_t *data);

// Turns the 8 raw key bytes into the DES key, in place, through the two
// fixed keys.
void shortnkey(uint8_t key[8]);

// The word with its four bytes in the opposite order.
uint32_t reverse_order(uint32_t word);
// 1 when the host stores words little-endian, else 0.
int is_swap();

// ---- the fixed keys -------------------------------------------------------
// Built-in values, used when the keys file is missing, untrusted or
// malformed.
extern const uint8_t pm_b2b_default_key1[8];
extern const uint8_t pm_b2b_default_key2[8];

// Results of pm_b2b_load_keys.
enum : int {
  PM_B2B_KEYS_FROM_FILE = 0,   // both keys taken from the file
  PM_B2B_KEYS_DEFAULT = 1,     // no file (or no path): built-in keys
  PM_B2B_KEYS_REJECTED = -1,   // file present but untrusted or malformed: built-in keys
};

// Sets the two fixed keys from the file at `path` and forgets the cached
// key schedule.  The file is trusted only when it is a regular file owned by
// root and not writable by group or others.  Format: blank lines and lines
// starting with '#' are ignored; the other lines are exactly
//     key1 <16 hex digits>
//     key2 <16 hex digits>
// each once, separated by blanks (any other line makes the file malformed).
// The file must be readable by every user who runs jobs (mode 0644).
int pm_b2b_load_keys(const char *path);

// 1 once the fixed keys were set in this process.
extern int pm_b2b_keys_loaded;
// Makes the next pmb2b call rebuild its cached schedule.
void pm_b2b_forget_schedule();

// Number of times pmb2b has built its cached key schedule (for tests and
// debugging).
extern uint32_t pm_b2b_schedule_builds;
