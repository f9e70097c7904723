// The identity cipher: DES against published vectors, the chained mode and
// its tail rule, pmb2b's key and cache rules, pinned ciphertexts that must
// be the same on every build, and the trust rule of the keys file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pm_b2b.h"

namespace {

// Each pair of digits becomes one byte, so "0A1B" gives 0A 1B. A single digit left at the end is
// dropped, because the loop needs i + 1 inside the text. A pair such as "ZZ" makes stoul throw,
// which fails the test.
std::vector<uint8_t> from_hex(const std::string &h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Digits come out in upper case, so every expected string compared with this result must be
// written in upper case too.
std::string to_hex(const uint8_t *p, size_t n) {
  std::string s;
  // Two digits and the terminator that snprintf adds.
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// One block through the bare cipher, without chaining. Both key and block must be 16 hex digits,
// because eight bytes of the result are read back whatever the input length was. The block is
// transformed in place in a local copy.
std::string des_hex(int mode, const std::string &key, const std::string &block) {
  std::vector<uint8_t> k = from_hex(key), b = from_hex(block);
  pm_des_schedule ks;
  initktab(k.data(), ks);
  pm_des_block(mode, ks, b.data());
  return to_hex(b.data(), 8);
}

// Every test starts from the built-in keys, whatever the machine's keys
// file says.
class B2b : public ::testing::Test {
 protected:
  void SetUp() override { pm_b2b_load_keys(nullptr); }
  // The loaded keys outlive a test, so they are reset here as well; otherwise keys read from a
  // file would still be in force for whatever runs next.
  void TearDown() override { pm_b2b_load_keys(nullptr); }
};

// pmb2b on a copy of text; returns the hex of the first len bytes.
std::string b2b_hex(const std::string &text, const char *keytext, uint32_t keynum, int mode) {
  // Ciphertext can hold any byte value, zero included, so for deciphering the text is hex and is
  // decoded first; for enciphering its characters are the data.
  std::vector<uint8_t> d = mode == PM_B2B_DECIPHER ? from_hex(text)
                                                   : std::vector<uint8_t>(text.begin(), text.end());
  // The text must not be empty: a length of 0 tells pmb2b to measure the data as a string.
  pmb2b(d.data(), keytext, keynum, mode, int(d.size()));
  return to_hex(d.data(), d.size());
}

}  // namespace

// ---- DES -------------------------------------------------------------------

TEST(Des, KnownAnswers) {
  struct {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},  // "Now is t"
      {"0101010101010101", "0000000000000000", "8CA64DE9C1B123A7"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},  // variable plaintext
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},  // variable key
      {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},  // parity bits ignored
  };
  // Each row is run in both directions, so a fault in only the enciphering or only the deciphering
  // half of the schedule shows up with the key that caused it.
  for (const auto &c : cases) {
    EXPECT_EQ(des_hex(PM_B2B_ENCIPHER, c.key, c.plain), c.cipher) << c.key << " " << c.plain;
    EXPECT_EQ(des_hex(PM_B2B_DECIPHER, c.key, c.cipher), c.plain) << c.key << " " << c.cipher;
  }
}

// Sixteen alternating encipherments and decipherments, each under the
// previous result as key, exercise every S-box entry path.
TEST(Des, IteratedValidation) {
  std::vector<uint8_t> x = from_hex("9474B8E8C73BCA7D");
  for (int i = 0; i < 16; i++) {
    pm_des_schedule ks;
    // The schedule has to be built before the block call, since x is both the key and the data and
    // the call overwrites it.
    initktab(x.data(), ks);
    pm_des_block(i % 2 == 0 ? PM_B2B_ENCIPHER : PM_B2B_DECIPHER, ks, x.data());
  }
  EXPECT_EQ(to_hex(x.data(), 8), "1B1A2DDB4C642438");
}

// A schedule is 64 words: two for each of 16 rounds in one direction, then the same pairs in
// reverse round order for the other. With r = 0, words 32 and 33 must equal words 30 and 31; with
// r = 15, words 62 and 63 must equal words 0 and 1. DES deciphers by running the same rounds with
// the round keys reversed.
TEST(Des, ScheduleHalvesAreReversed) {
  std::vector<uint8_t> k = from_hex("133457799BBCDFF1");
  pm_des_schedule ks;
  initktab(k.data(), ks);
  for (int r = 0; r < 16; r++) {
    EXPECT_EQ(ks[32 + 2 * r], ks[2 * (15 - r)]);
    EXPECT_EQ(ks[33 + 2 * r], ks[2 * (15 - r) + 1]);
  }
}

// ---- chained mode ------------------------------------------------------------

TEST(Encstring, CipherBlockChainingVector) {
  std::vector<uint8_t> k = from_hex("0123456789ABCDEF"), iv = from_hex("1234567890ABCDEF");
  pm_des_schedule ks;
  initktab(k.data(), ks);
  // The text is 25 characters long and only 24 are passed, three full blocks. The '!' sits just
  // past the length and must come through untouched.
  char text[] = "Now is the time for all !";
  encstring(PM_B2B_ENCIPHER, ks, iv.data(), 24, reinterpret_cast<uint8_t *>(text));
  EXPECT_EQ(to_hex(reinterpret_cast<uint8_t *>(text), 24),
            "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6");
  EXPECT_EQ(text[24], '!');
  encstring(PM_B2B_DECIPHER, ks, iv.data(), 24, reinterpret_cast<uint8_t *>(text));
  EXPECT_STREQ(text, "Now is the time for all !");
  EXPECT_EQ(to_hex(iv.data(), 8), "1234567890ABCDEF");  // chaining value only read
}

// The last len%8 bytes are exclusive-ored with E(last ciphertext block), or
// E(iv) without a full block, and that in both directions.
TEST(Encstring, TailRule) {
  std::vector<uint8_t> k = from_hex("0123456789ABCDEF"), iv = from_hex("1234567890ABCDEF");
  pm_des_schedule ks;
  initktab(k.data(), ks);
  // The lengths cover no full block (3, 4, 7), one block with a tail (11, 13) and two blocks with
  // a tail (23).
  for (int len : {3, 4, 7, 11, 13, 23}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> plain(32), data;
    for (int i = 0; i < 32; i++)
      plain[i] = uint8_t(0x30 + i);
    data = plain;
    encstring(PM_B2B_ENCIPHER, ks, iv.data(), len, data.data());
    // For len 23 this gives n = 2 and r = 7, so the mask comes from bytes 8 to 15 and covers bytes
    // 16 to 22.
    int n = len / 8, r = len % 8;
    // The mask source is read from data after the call, when it already holds ciphertext. For len
    // 11 it is bytes 0 to 7, and bytes 8 to 10 are then checked against the first three mask
    // bytes.
    std::vector<uint8_t> s(n > 0 ? data.begin() + 8 * (n - 1) : iv.begin(),
                           n > 0 ? data.begin() + 8 * n : iv.end());
    pm_des_block(PM_B2B_ENCIPHER, ks, s.data());
    for (int i = 0; i < r; i++)
      EXPECT_EQ(data[8 * n + i], plain[8 * n + i] ^ s[i]) << i;
    for (int i = len; i < 32; i++)
      EXPECT_EQ(data[i], plain[i]) << "byte beyond the length changed: " << i;
    // The tail comes back only if the mask is made from the last ciphertext block, not from the
    // plaintext that replaces it during deciphering.
    encstring(PM_B2B_DECIPHER, ks, iv.data(), len, data.data());
    EXPECT_EQ(data, plain);
  }
  // Below one block both directions are the same exclusive-or.
  std::vector<uint8_t> a = from_hex("0A0B0C0D"), b = a;
  encstring(PM_B2B_ENCIPHER, ks, iv.data(), 4, a.data());
  encstring(PM_B2B_DECIPHER, ks, iv.data(), 4, b.data());
  EXPECT_EQ(a, b);
}

// Zero length, negative length, an unknown mode and absent data in turn. The calls share one
// buffer that is compared once at the end, so a change made by any of the first three is caught;
// the last has only to return.
TEST(Encstring, NothingForBadArguments) {
  std::vector<uint8_t> k = from_hex("0123456789ABCDEF"), iv(8, 0), d = from_hex("0011223344556677");
  pm_des_schedule ks;
  initktab(k.data(), ks);
  encstring(PM_B2B_ENCIPHER, ks, iv.data(), 0, d.data());
  encstring(PM_B2B_ENCIPHER, ks, iv.data(), -8, d.data());
  encstring(7, ks, iv.data(), 8, d.data());
  encstring(PM_B2B_ENCIPHER, ks, iv.data(), 8, nullptr);
  EXPECT_EQ(to_hex(d.data(), 8), "0011223344556677");
}

// ---- pmb2b -----------------------------------------------------------------

TEST_F(B2b, RoundTripEveryLength) {
  // Lengths 1 to 24 take in tails alone, exact blocks at 8, 16 and 24, and the mixtures between
  // them.
  for (int len = 1; len <= 24; len++) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> plain(len + 1), data;
    for (int i = 0; i < len; i++)
      plain[i] = uint8_t('a' + i);
    // A guard byte just behind the data: a write past len would change it in either direction.
    plain[len] = 0xEE;
    data = plain;
    pmb2b(data.data(), "node01.example", 1000, PM_B2B_ENCIPHER, len);
    // Without this check a pmb2b that did nothing at all would pass the round trip.
    EXPECT_NE(std::vector<uint8_t>(data.begin(), data.begin() + len),
              std::vector<uint8_t>(plain.begin(), plain.begin() + len));
    EXPECT_EQ(data[len], 0xEE);
    pmb2b(data.data(), "node01.example", 1000, PM_B2B_DECIPHER, len);
    EXPECT_EQ(data, plain);
  }
}

TEST_F(B2b, LengthZeroMeansText) {
  // Each array is eight bytes: five letters, a zero, 'Z' and the terminator. Length 0 has to stop
  // at the first zero, so the zero and the 'Z' must both survive.
  char a[] = "alice\0Z", b[] = "alice\0Z";
  pmb2b(a, "node01", 1000, PM_B2B_ENCIPHER, 0);
  pmb2b(b, "node01", 1000, PM_B2B_ENCIPHER, 5);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(a[5], '\0');
  EXPECT_EQ(a[6], 'Z');
  EXPECT_NE(std::memcmp(a, "alice", 5), 0);
}

TEST_F(B2b, FourByteValueIsItsOwnInverse) {
  // Four bytes are less than a block, so they are only exclusive-ored with a mask that depends on
  // the key. Enciphering a second time applies the same mask and restores them.
  uint8_t gid[4] = {0x64, 0x00, 0x00, 0x00};
  pmb2b(gid, "node01", 1000, PM_B2B_ENCIPHER, 4);
  EXPECT_NE(to_hex(gid, 4), "64000000");
  pmb2b(gid, "node01", 1000, PM_B2B_ENCIPHER, 4);
  EXPECT_EQ(to_hex(gid, 4), "64000000");
}

// The DES key is shortnkey of the first four bytes of the key text (zero
// bytes when shorter) and the key number in little-endian order; pmb2b then
// runs the chained mode with a zero chaining value.
TEST_F(B2b, KeyIsBuiltFromTextAndNumber) {
  const char *texts[] = {"", "n", "ab", "abc", "abcd", "node01.example"};
  for (const char *kt : texts) {
    SCOPED_TRACE(kt);
    // The last four bytes are 0x01020304 with its low byte first. With the text "ab" the whole raw
    // key is 61 62 00 00 04 03 02 01.
    uint8_t raw[8] = {0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01};
    for (int i = 0; i < 4 && kt[i]; i++)
      raw[i] = uint8_t(kt[i]);
    // This rewrites raw in place using the loaded fixed keys, so it must come before initktab.
    shortnkey(raw);
    pm_des_schedule ks;
    initktab(raw, ks);
    uint8_t iv[8] = {0};
    // Thirteen bytes are one full block and a five-byte tail, so both parts of the chained mode
    // are compared.
    uint8_t want[13], got[13];
    std::memcpy(want, "jobrun_tester", 13);
    std::memcpy(got, "jobrun_tester", 13);
    encstring(PM_B2B_ENCIPHER, ks, iv, 13, want);
    pmb2b(got, kt, 0x01020304u, PM_B2B_ENCIPHER, 13);
    EXPECT_EQ(to_hex(got, 13), to_hex(want, 13));
  }
  // Only four bytes of the text count; an absent text is an empty one.
  EXPECT_EQ(b2b_hex("alice", "abcdXYZ", 7, 1), b2b_hex("alice", "abcd", 7, 1));
  EXPECT_EQ(b2b_hex("alice", nullptr, 7, 1), b2b_hex("alice", "", 7, 1));
  EXPECT_NE(b2b_hex("alice", "ab", 7, 1), b2b_hex("alice", "abc", 7, 1));
  // Adding 512 changes the number's second byte from 00 to 02. Adding 256 would make it 01, which
  // differs only in the parity bit that shortnkey ignores, and the results would be equal.
  EXPECT_NE(b2b_hex("alice", "ab", 7, 1), b2b_hex("alice", "ab", 7 + 512, 1));
}

TEST_F(B2b, ShortenedKeyFollowsTheFixedKeys) {
  // E8 03 00 00 is 1000 with its low byte first: 0xE8 + 3 * 256.
  uint8_t raw[8] = {'n', 'o', 'd', 'e', 0xE8, 0x03, 0x00, 0x00}, want[8], copy[8];
  // The parity bit of each byte is cleared before anything is enciphered. The second copy is
  // needed later, because the block call overwrites want.
  for (int i = 0; i < 8; i++)
    want[i] = copy[i] = uint8_t(raw[i] & 0xFE);
  pm_des_schedule k1, k2;
  initktab(pm_b2b_default_key1, k1);
  initktab(pm_b2b_default_key2, k2);
  pm_des_block(PM_B2B_ENCIPHER, k1, want);
  // The first result is combined with the cleared input, then bits are masked away: bytes at even
  // positions keep only 0x0E and those at odd positions 0xFE. A value of 0xAB would become 0x0A at
  // position 0 and 0xAA at position 1.
  for (int i = 0; i < 8; i++)
    want[i] = uint8_t((want[i] ^ copy[i]) & (i % 2 ? 0xFE : 0x0E));
  pm_des_block(PM_B2B_ENCIPHER, k2, want);
  shortnkey(raw);
  EXPECT_EQ(to_hex(raw, 8), to_hex(want, 8));
  // The parity bits of the raw key do not count.
  uint8_t odd[8] = {'o', 'o', 'e', 'e', 0xE9, 0x03, 0x01, 0x01};
  // Each byte of odd is the matching raw byte with its lowest bit set: 'n' (6E) becomes 'o' (6F),
  // E8 becomes E9, while 'o' and 03 already have it.
  shortnkey(odd);
  EXPECT_EQ(to_hex(odd, 8), to_hex(want, 8));
}

TEST_F(B2b, ScheduleCacheHoldsOneKey) {
  char buf[8];
  auto call = [&](uint32_t uid) {
    // pmb2b works in place, so the buffer is filled afresh for every call.
    std::memcpy(buf, "abcdefg", 8);
    pmb2b(buf, "node01", uid, PM_B2B_ENCIPHER, 7);
  };
  // The counter runs on through the whole process, so only differences from this starting value
  // mean anything.
  uint32_t start = pm_b2b_schedule_builds;
  // This call has to build even if an earlier test used the same key, because SetUp has just
  // reloaded the keys and so dropped the old schedule.
  call(1000);
  EXPECT_EQ(pm_b2b_schedule_builds, start + 1);
  call(1000);
  EXPECT_EQ(pm_b2b_schedule_builds, start + 1);
  call(1001);
  EXPECT_EQ(pm_b2b_schedule_builds, start + 2);
  // 1000 was built before, but 1001 has taken its place; a cache with two entries would fail here.
  call(1000);
  EXPECT_EQ(pm_b2b_schedule_builds, start + 3);
  // Loading keys forgets the schedule made under the previous ones.
  pm_b2b_load_keys(nullptr);
  call(1000);
  EXPECT_EQ(pm_b2b_schedule_builds, start + 4);
}

TEST_F(B2b, AbsentDataOrNegativeLengthDoesNothing) {
  uint32_t start = pm_b2b_schedule_builds;
  pmb2b(nullptr, "node01", 1000, PM_B2B_ENCIPHER, 8);
  pmb2b(nullptr, "node01", 1000, PM_B2B_DECIPHER, 0);
  char d[] = "abc";
  pmb2b(d, "node01", 1000, PM_B2B_ENCIPHER, -1);
  EXPECT_STREQ(d, "abc");
  // An unchanged count shows that such calls return before any schedule is made, so they do not
  // disturb the cached one either.
  EXPECT_EQ(pm_b2b_schedule_builds, start);
}

// Ciphertexts under the built-in keys, pinned so that every build (64-bit and
// 32-bit, launcher and daemon built apart) agrees on them.
TEST_F(B2b, PinnedCiphertexts) {
  struct {
    const char *keytext;
    uint32_t uid;
    const char *plain, *cipher_hex;
  } cases[] = {
      {"node01.example", 1000, "alice", "0EFBC170F2"},
      {"node01.example", 1000, "jobrun_tester", "A48702CEA4FDBCE4672585ED97"},
      {"c7", 0x7FFFFFFEu, "sixteen-byte-usr", "37AB8A569D342A0D478284FACF9DB30D"},
      {"host", 4294967294u, "x", "27"},
  };
  // The rows have 5, 13, 16 and 1 bytes: tail only, block and tail, two exact blocks, and a single
  // byte. The key numbers go up to 4294967294, which a signed 32-bit type cannot hold.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(b2b_hex(c.plain, c.keytext, c.uid, PM_B2B_ENCIPHER), c.cipher_hex);
    std::vector<uint8_t> back = from_hex(c.cipher_hex);
    pmb2b(back.data(), c.keytext, c.uid, PM_B2B_DECIPHER, int(back.size()));
    EXPECT_EQ(std::string(back.begin(), back.end()), c.plain);
  }
  uint8_t gid[4] = {0x64, 0x00, 0x00, 0x00};
  pmb2b(gid, "node01.example", 1000, PM_B2B_ENCIPHER, 4);
  // The mask for this key text and number begins 6F 97 A8 13: 0x64 ^ 0x6F is 0x0B, and the three
  // zero bytes show the mask itself.
  EXPECT_EQ(to_hex(gid, 4), "0B97A813");
  uint8_t raw[8] = {'n', 'o', 'd', 'e', 0xE8, 0x03, 0x00, 0x00};
  shortnkey(raw);
  EXPECT_EQ(to_hex(raw, 8), "BCAB0D4FCB94BD4D");
}

TEST(B2bBytes, ReverseOrderAndSwap) {
  EXPECT_EQ(reverse_order(0x01020304u), 0x04030201u);
  EXPECT_EQ(reverse_order(0xFF000080u), 0x800000FFu);
  EXPECT_EQ(reverse_order(reverse_order(0xDEADBEEFu)), 0xDEADBEEFu);
  uint32_t one = 1;
  uint8_t first;
  // The byte at the lowest address of 1 is 1 only on a little-endian machine, so the expected
  // answer comes from the host and not from a build setting.
  std::memcpy(&first, &one, 1);
  EXPECT_EQ(is_swap(), first == 1 ? 1 : 0);
}

// ---- keys file ---------------------------------------------------------------

namespace {

// A good file that also uses what the parser must tolerate: a comment, an empty line, leading and
// trailing blanks, a tab as separator, and digits in either case.
const char *kGoodKeys = "# identity cipher keys\n\nkey1 0123456789abcdef\n  key2\tFEDCBA9876543210  \n";

// Gives each test a private directory. The path inside it names nothing until the test creates a
// file, a FIFO or a directory there.
class KeysFile : public B2b {
 protected:
  void SetUp() override {
    B2b::SetUp();
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/b2bkeys.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/jobrun.keys";
  }
  void TearDown() override {
    // The test may have left a file, a FIFO or a directory at path. unlink removes the first two
    // and rmdir the last; the call that does not apply simply fails. The outer directory can go
    // only once it is empty.
    unlink(path.c_str());
    rmdir(path.c_str());
    rmdir(dir.c_str());
    B2b::TearDown();
  }
  // The old file is removed first, so each call makes a new one owned by the running user, even
  // after a test gave the previous one away.
  void write_file(const std::string &text, mode_t mode) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    // The mode passed to open is cut by the umask, which could strip the very write bits a test
    // wants; fchmod sets it exactly.
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }
  // Tells which keys are in force: the same text, key text and number give another result as soon
  // as the fixed keys differ.
  static std::string sample() { return b2b_hex("jobrun_tester", "node01.example", 1000, 1); }
  std::string dir, path;
};

}  // namespace

TEST_F(KeysFile, TrustedFileReplacesTheKeys) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to own the file";
  std::string builtin = sample();
  write_file(kGoodKeys, 0644);
  EXPECT_EQ(pm_b2b_load_keys(path.c_str()), PM_B2B_KEYS_FROM_FILE);
  EXPECT_EQ(sample(), "CFD646B2608A7757D653CE96F8");
  EXPECT_NE(sample(), builtin);
  // The built-in values written as a file give the built-in results.
  write_file("key2 " + to_hex(pm_b2b_default_key2, 8) + "\nkey1 " + to_hex(pm_b2b_default_key1, 8) + "\n",
             0600);
  // This file names key2 first and has mode 0600, so neither the order of the lines nor the lack
  // of read access for others may matter.
  EXPECT_EQ(pm_b2b_load_keys(path.c_str()), PM_B2B_KEYS_FROM_FILE);
  EXPECT_EQ(sample(), builtin);
}

TEST_F(KeysFile, MissingFileGivesBuiltInKeys) {
  std::string builtin = sample();
  // An absent file is reported as the default, not as a rejection, although both leave the
  // built-in keys in use.
  EXPECT_EQ(pm_b2b_load_keys(path.c_str()), PM_B2B_KEYS_DEFAULT);
  EXPECT_EQ(pm_b2b_load_keys(nullptr), PM_B2B_KEYS_DEFAULT);
  EXPECT_EQ(sample(), builtin);
}

TEST_F(KeysFile, UntrustedFileIsIgnored) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to hand the file to another owner";
  std::string builtin = sample();
  // Each row breaks one condition only. 0664 and 0646 add a write bit for group or others to a
  // file owned by root; the last two rows keep the good mode 0644 and change the owner.
  struct {
    const char *what;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"group-writable", 0664, 0},
      {"world-writable", 0646, 0},
      {"owned by nobody", 0644, 65534},
      {"owned by another user", 0644, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(kGoodKeys, c.mode);
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);  // chown may clear mode bits
    EXPECT_EQ(pm_b2b_load_keys(path.c_str()), PM_B2B_KEYS_REJECTED);
    EXPECT_EQ(sample(), builtin);
  }
}

TEST_F(KeysFile, OnlyRegularFilesAreRead) {
  // No root is needed here, since a rejection is expected whoever owns the path.
  std::string builtin = sample();
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);  // must not block the open
  EXPECT_EQ(pm_b2b_load_keys(path.c_str()), PM_B2B_KEYS_REJECTED);
  unlink(path.c_str());
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_EQ(pm_b2b_load_keys(path.c_str()), PM_B2B_KEYS_REJECTED);
  EXPECT_EQ(sample(), builtin);
}

TEST_F(KeysFile, MalformedFileIsIgnored) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to own the file";
  std::string builtin = sample();
  const char *bad[] = {
      "key1 0123456789abcdef\n",                                                   // no key2
      "key1 0123456789abcdef\nkey1 0123456789abcdef\nkey2 FEDCBA9876543210\n",     // twice
      "key1 0123456789abcde\nkey2 FEDCBA9876543210\n",                             // 15 digits
      "key1 0123456789abcdef0\nkey2 FEDCBA9876543210\n",                           // 17 digits
      "key1 0123456789abcdeg\nkey2 FEDCBA9876543210\n",                            // not hex
      "key1 0123456789abcdef x\nkey2 FEDCBA9876543210\n",                          // trailing text
      "key1 0123456789abcdef\nkey2 FEDCBA9876543210\nkey3 0000000000000000\n",     // unknown
      "key10123456789abcdef\nkey2 FEDCBA9876543210\n",                             // no blank
      "",                                                                          // empty
  };
  // Nearly every text differs from a good file in one point, and the sample after each load shows
  // that no half-read key has been taken over.
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    write_file(text, 0644);
    EXPECT_EQ(pm_b2b_load_keys(path.c_str()), PM_B2B_KEYS_REJECTED);
    EXPECT_EQ(sample(), builtin);
  }
  // The added characters only lengthen a comment line, so the size alone is the reason for the
  // rejection.
  write_file(std::string(kGoodKeys) + std::string(5000, '#'), 0644);  // too large
  EXPECT_EQ(pm_b2b_load_keys(path.c_str()), PM_B2B_KEYS_REJECTED);
  // Without a final newline the file is still good.
  write_file("key1 0123456789abcdef\nkey2 FEDCBA9876543210", 0644);
  EXPECT_EQ(pm_b2b_load_keys(path.c_str()), PM_B2B_KEYS_FROM_FILE);
  EXPECT_EQ(sample(), "CFD646B2608A7757D653CE96F8");
}
