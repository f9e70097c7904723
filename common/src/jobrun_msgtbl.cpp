// The message-id table of jobrun and jobd: message number n prints the id in
// entry n-1.  The ids run in blocks ("4163-000".."4163-530", then from
// "4163-600", "4163-900", "4163-A400" and "4163-B001"), computed at compile
// time so that the table is constant-initialised before any code runs.
#include "sayMessage.h"

namespace {

constexpr int kIdLen = 10;  // "4163-A400" and its NUL

struct IdTexts {
  char text[JOBRUN_MSGTBL_SIZE][kIdLen];
};

// Writes "4163-" then the optional letter and three digits of value.
constexpr void put_id(char *out, char letter, int value) {
  const char head[] = "4163-";
  int i = 0;
  for (; head[i] != '\0'; ++i) out[i] = head[i];
  if (letter != '\0') out[i++] = letter;
  out[i++] = static_cast<char>('0' + value / 100 % 10);
  out[i++] = static_cast<char>('0' + value / 10 % 10);
  out[i++] = static_cast<char>('0' + value % 10);
  out[i] = '\0';
}

// The id of message number n (1..948).
constexpr void id_of_number(char *out, int n) {
  if (n <= 531)
    put_id(out, '\0', n - 1);
  else if (n <= 782)
    put_id(out, '\0', n + 68);
  else if (n <= 833)
    put_id(out, '\0', n + 117);
  else if (n <= 841)
    put_id(out, 'A', n - 434);
  else if (n <= 848)
    put_id(out, 'A', n - 433);  // there is no A408
  else
    put_id(out, 'B', n - 848);
}

constexpr IdTexts make_ids() {
  IdTexts ids{};
  for (int n = 1; n <= JOBRUN_MSGTBL_SIZE; ++n) id_of_number(ids.text[n - 1], n);
  return ids;
}

constexpr IdTexts ids = make_ids();

constexpr bool same(const char *a, const char *b) {
  for (; *a != '\0' || *b != '\0'; ++a, ++b)
    if (*a != *b) return false;
  return true;
}
static_assert(same(ids.text[0], "4163-000") && same(ids.text[530], "4163-530"));
static_assert(same(ids.text[531], "4163-600") && same(ids.text[781], "4163-850"));
static_assert(same(ids.text[782], "4163-900") && same(ids.text[832], "4163-950"));
static_assert(same(ids.text[833], "4163-A400") && same(ids.text[840], "4163-A407"));
static_assert(same(ids.text[841], "4163-A409") && same(ids.text[847], "4163-A415"));
static_assert(same(ids.text[848], "4163-B001") && same(ids.text[947], "4163-B100"));

}  // namespace

#define E1(i) ids.text[i],
#define E10(i) E1(i) E1(i + 1) E1(i + 2) E1(i + 3) E1(i + 4) E1(i + 5) E1(i + 6) E1(i + 7) E1(i + 8) E1(i + 9)
#define E100(i) \
  E10(i) E10(i + 10) E10(i + 20) E10(i + 30) E10(i + 40) E10(i + 50) E10(i + 60) E10(i + 70) E10(i + 80) E10(i + 90)

const char *const jobrun_msgtbl[JOBRUN_MSGTBL_SIZE] = {
    E100(0) E100(100) E100(200) E100(300) E100(400) E100(500) E100(600) E100(700) E100(800)
    E10(900) E10(910) E10(920) E10(930) E1(940) E1(941) E1(942) E1(943) E1(944) E1(945) E1(946) E1(947)};

static_assert(sizeof jobrun_msgtbl / sizeof jobrun_msgtbl[0] == JOBRUN_MSGTBL_SIZE);

#undef E1
#undef E10
#undef E100
