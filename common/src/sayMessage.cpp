// Message catalog library: opens a catalog along NLSPATH, prints numbered
// messages with a level prefix to the enabled destinations (standard error,
// pop-up, log file, caller's buffer) and prints the programs' debug lines.
#include "sayMessage.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "x_compat_linux.h"

// The two lock words of the library and the thread that holds the outer one
// through LockMsg (0: none).
extern pm_lock_t sayGlobeLock;
extern pm_lock_t sayLocalLock;
pm_lock_t sayGlobeLock = 0;
pm_lock_t sayLocalLock = 0;
static std::atomic<pid_t> sayGlobeLockerThread{0};

namespace {

constexpr unsigned kLockSleepUs = 10;
constexpr unsigned kMemSleepUs = 500;
constexpr size_t kIntermediate = 4096;
const nl_catd kNoCatalog = reinterpret_cast<nl_catd>(static_cast<intptr_t>(-1));

// ---- library state (one set per process) ----------------------------------
char msg_stderr = MSG_DEST_STDERR;
char msg_popup = 0;
char msg_file = 0;
char msg_buffer = 0;
unsigned message_level = 1;
unsigned user_message_level = 1;
int debug_level = 0;
int debug_mode = 0;
FILE *logFile = nullptr;
char *users_buffer = nullptr;
int users_buffer_length = 0;

// Working values of the catalog search, rewritten by each open.
struct SearchState {
  char *cat_path = nullptr;  // the candidate, kept when it was found
  char *ref_path = nullptr;  // NLSPATH copy that is cut into templates
  char *nls_path = nullptr;  // NLSPATH as it was ("" when unset)
  char print_string[512] = {};
  int cat_found = 0;
  const char *cat_name = "";
  nl_catd catd = kNoCatalog;
  int set_id = 0;
  const char *const *names = nullptr;
};
SearchState S;

// The language set through setMessageLanguage_noX; until then every open
// reads it from LC_MESSAGES or LANG.
bool language_chosen = false;
char *chosen_language = nullptr;  // nullptr: none (unset or refused)

const char default_errstr[] = "Message number %s not found in Message Catalog.\n";

#define SAY_NOT_FOUND_TEXT                                                                     \
  "Message catalog not found. Searching for message \"%s\".\nYour NLSPATH is probably not set " \
  "correctly. Message Catalog name = \"%s\".\ncurrent NLSPATH = \"%s\".\nNLSPATH strings "     \
  "after expansion of variables = \"%s\"\nIf NLSPATH is set correctly and catalog exists, "    \
  "check LANG or LC_MESSAGES variables\n"

const char kInternalError[] =
    "INTERNAL ERROR : catalog was closed, or catalog was not initialized.\n sayMessage will not print "
    "the error message.\n";

// ---- allocation failure ---------------------------------------------------

// The library's own out-of-memory end: one line naming the place and the item
// (printed only by the first failure, while the reserve is still there),
// then exit status 1.
[[noreturn]] void say_malloc_failed(int line, const char *item) {
  pm_spin_lock(&mem_exhausted_lock, kMemSleepUs);
  if (free_when_memory_exhausted != nullptr) {
    free(free_when_memory_exhausted);
    free_when_memory_exhausted = nullptr;
    fprintf(stderr, "Error:-%s:%d- fail to malloc for (%s).\n", "sayMessage", line, item);
  }
  _clear_lock(&mem_exhausted_lock, 0);
  exit(1);
}

void *say_malloc(size_t n, int line, const char *item) {
  void *p = malloc(n ? n : 1);
  if (p == nullptr) say_malloc_failed(line, item);
  return p;
}

char *say_strdup(const char *s, int line, const char *item) {
  char *p = strdup(s);
  if (p == nullptr) say_malloc_failed(line, item);
  return p;
}

#define SAY_MALLOC(n, item) static_cast<char *>(say_malloc((n), __LINE__, (item)))
#define SAY_STRDUP(s, item) say_strdup((s), __LINE__, (item))

// ---- inner lock -----------------------------------------------------------

void subLockMsg() {
  if (sayGlobeLockerThread.load() != gettid()) pm_spin_lock(&sayGlobeLock, kLockSleepUs);
  pm_spin_lock(&sayLocalLock, kLockSleepUs);
}

void subUnlockMsg() {
  _clear_lock(&sayLocalLock, 0);
  if (sayGlobeLockerThread.load() == 0) _clear_lock(&sayGlobeLock, 0);
}

// ---- catalog search -------------------------------------------------------

// Appends a newline and the path (when there is one) to the list of paths
// tried, when the whole piece still fits in its 511 characters.
void note_tried(const char *path) {
  size_t used = strlen(S.print_string);
  size_t plen = path ? strlen(path) : 0;
  if (used + 1 + plen > sizeof S.print_string - 1) return;
  S.print_string[used] = '\n';
  if (plen) memcpy(S.print_string + used + 1, path, plen);
  S.print_string[used + 1 + plen] = '\0';
}

// A process running as root uses only catalog files owned by root that group
// and others cannot write: anyone else could otherwise plant the format
// strings that root prints with.
bool catalog_file_trusted(const struct stat &st) {
  if (geteuid() != 0) return true;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Tests one candidate path; returns 4 when it is a directory, else 0.
int set_if_cat_found(const char *path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) {
    note_tried(path);
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (strcmp(base, S.cat_name) != 0) {
      note_tried(path);
      if (msg_stderr) fputs("Message catalog name does not match name in NLSPATH\n", stderr);
      return 0;
    }
    // An untrusted file counts as not found, so that the search goes on to
    // the next template (normally the system's own catalog).
    if (!catalog_file_trusted(st)) {
      note_tried(path);
      if (msg_stderr)
        fprintf(stderr, "Message catalog \"%s\" is not owned by root or is writable by others: not used\n",
                path);
      return 0;
    }
    S.cat_found = 1;
    return 0;
  }
  note_tried(path);
  if (S_ISDIR(st.st_mode)) {
    if (msg_stderr) fprintf(stderr, "Message catalog path is a directory. Appending \"/%s\" and retrying\n", S.cat_name);
    return 4;
  }
  if (msg_stderr) fputs("Message catalog found but not a regular file\n", stderr);
  return 0;
}

// Replaces the first "%L" of cand by the language value; without one the
// "%L" goes together with the character before it.
char *substitute_language(char *cand, const char *lang) {
  char *p = strstr(cand, "%L");
  if (p == nullptr) return cand;
  if (lang == nullptr) {
    char *from = (p == cand) ? p : p - 1;
    memmove(from, p + 2, strlen(p + 2) + 1);
    return cand;
  }
  size_t head = static_cast<size_t>(p - cand);
  char *out = SAY_MALLOC(strlen(cand) - 2 + strlen(lang) + 1, "tempstr");
  memcpy(out, cand, head);
  strcpy(out + head, lang);
  strcat(out, p + 2);
  free(cand);
  return out;
}

// Replaces the first "%N" of cand by the catalog name.
char *substitute_name(char *cand) {
  char *p = strstr(cand, "%N");
  if (p == nullptr) return cand;
  size_t head = static_cast<size_t>(p - cand);
  char *out = SAY_MALLOC(strlen(cand) - 2 + strlen(S.cat_name) + 1, "tempstr2");
  memcpy(out, cand, head);
  strcpy(out + head, S.cat_name);
  strcat(out, p + 2);
  free(cand);
  return out;
}

// Tries one NLSPATH template (and, for a directory, the catalog inside it).
void try_template(const char *templ, const char *lang) {
  char *cand = SAY_STRDUP(templ, "cat_path");
  cand = substitute_language(cand, lang);
  cand = substitute_name(cand);
  if (set_if_cat_found(cand) == 4) {
    char *inside = SAY_MALLOC(strlen(cand) + 1 + strlen(S.cat_name) + 1, "cat_path");
    strcpy(inside, cand);
    strcat(inside, "/");
    strcat(inside, S.cat_name);
    free(cand);
    cand = inside;
    set_if_cat_found(cand);
  }
  if (S.cat_found) {
    S.cat_path = cand;
  } else {
    free(cand);
  }
}

// A copy of the language the catalog is looked up in: the one chosen through
// setMessageLanguage_noX, else LC_MESSAGES, else LANG; nullptr when none.
char *language_copy(const char *lcm_item, const char *lang_item) {
  if (language_chosen) return chosen_language ? SAY_STRDUP(chosen_language, lang_item) : nullptr;
  if (const char *v = getenv("LC_MESSAGES")) return SAY_STRDUP(v, lcm_item);
  if (const char *w = getenv("LANG")) return SAY_STRDUP(w, lang_item);
  return nullptr;
}

// Tries the templates of NLSPATH in their order with one language value.
void search_templates(const char *lang) {
  free(S.ref_path);
  S.ref_path = SAY_STRDUP(S.nls_path, "ref_path");
  char *save = nullptr;
  for (char *t = strtok_r(S.ref_path, ":", &save); t != nullptr && !S.cat_found; t = strtok_r(nullptr, ":", &save))
    try_template(t, lang);
}

void set_NLSPATH() {
  free(S.nls_path);
  free(S.ref_path);
  free(S.cat_path);
  S.cat_path = nullptr;
  const char *env = getenv("NLSPATH");
  S.nls_path = SAY_STRDUP(env ? env : "", env ? "nls_path" : "undefined nls_path");
  S.ref_path = SAY_STRDUP(env ? env : "", env ? "ref_path" : "empty ref_path");
  S.print_string[0] = '\0';
  char *lang = language_copy("msgdir for LC_MESSAGES", "msgdir for LANG");

  S.cat_found = 0;
  if (env == nullptr || env[0] == '\0') {
    set_if_cat_found(nullptr);
    if (msg_stderr) fputs("ERROR : NLSPATH is not set\n", stderr);
  } else {
    search_templates(lang);
    // Most locales (C.UTF-8, POSIX, en_US.UTF-8, ...) have no catalog of
    // their own: the texts of the C catalog are then used.
    if (!S.cat_found && strstr(S.nls_path, "%L") != nullptr && (lang == nullptr || strcmp(lang, "C") != 0))
      search_templates("C");
  }
  free(lang);
  if (!S.cat_found && msg_stderr) {
    fprintf(stderr, "ERROR : Cannot locate message catalog (%s) using current NLSPATH\n", S.cat_name);
    fputs("INFO  : If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES variables\n", stderr);
  }
}

// Opens the catalog file the search found, by its path.  Both branches open
// this path (not the bare name) so that the file opened is the one that was
// checked.  As root the file is opened first and checked again through its
// descriptor; the catalog service then reads that very file.
nl_catd open_found_catalog(const char *path) {
  if (geteuid() != 0) return catopen(path, 0);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kNoCatalog;
  nl_catd cd = kNoCatalog;
  struct stat st;
  if (fstat(fd, &st) == 0 && catalog_file_trusted(st)) {
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    cd = catopen(proc_path, 0);
  }
  close(fd);
  return cd;
}

int decimal_value(const char *text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// ---- printing -------------------------------------------------------------

const char *level_prefix(unsigned level) {
  switch (level) {
    case MSG_INFO: return "INFO: ";
    case MSG_ATTENTION: return "ATTENTION: ";
    case MSG_ERROR: return "ERROR: ";
    case MSG_SEVERE: return "SEVERE: ";
    case MSG_PLAIN: return "";
    default: return " : ";
  }
}

// The id text of a message number; a number outside the table shows itself.
const char *message_id(const CatalogHandle *h, int number, char *scratch, size_t n) {
  if (h->names != nullptr && number >= 1 && number <= JOBRUN_MSGTBL_SIZE && h->names[number - 1] != nullptr)
    return h->names[number - 1];
  snprintf(scratch, n, "%d", number);
  return scratch;
}

// The text of one message and how to format it: a catalog text takes the
// caller's arguments, the fallback text takes the message id.
struct MessageText {
  const char *format;
  const char *id;  // set when the format is the fallback
  va_list *args;
};

int format_into(char *out, size_t n, const MessageText &m) {
  if (m.id != nullptr) return snprintf(out, n, m.format, m.id);
  va_list c;
  va_copy(c, *m.args);
  int r = vsnprintf(out, n, m.format, c);
  va_end(c);
  return r;
}

int format_to(FILE *stream, const MessageText &m) {
  if (m.id != nullptr) return fprintf(stream, m.format, m.id);
  va_list c;
  va_copy(c, *m.args);
  int r = vfprintf(stream, m.format, c);
  va_end(c);
  return r;
}

int count(int r) { return r > 0 ? r : 0; }

// Writes prefix, text and a newline; one write when the text fits the
// intermediate area, so that lines of processes sharing the stream do not mix.
int put_line(FILE *stream, const char *head, const char *prefix, const char *inter, bool whole,
             const MessageText &m) {
  if (whole) return count(fprintf(stream, "%s%s%s\n", head, prefix, inter));
  int r = count(fprintf(stream, "%s%s", head, prefix));
  r += count(format_to(stream, m));
  r += count(fputs("\n", stream) >= 0 ? 1 : 0);
  return r;
}

void warn_bigger_than_buffer(const char *id) {
  if (msg_file && logFile != nullptr) {
    fprintf(logFile, "ATTENTION : Message %s from catalog bigger than users buffer\n", id);
    fflush(logFile);
  }
  if (msg_stderr) fprintf(stderr, "ATTENTION : Message %s from catalog bigger than users buffer\n", id);
}

// Caller's buffer: prefix, text cut to fit, newline, always NUL-terminated.
int put_buffer(const char *prefix, const char *inter, const char *id) {
  memset(users_buffer, 0, static_cast<size_t>(users_buffer_length));
  if (users_buffer_length < 2) return 0;
  size_t room = static_cast<size_t>(users_buffer_length) - 1;  // characters before the NUL
  size_t plen = strlen(prefix);
  if (plen > room - 1) plen = room - 1;  // the newline always fits
  memcpy(users_buffer, prefix, plen);
  size_t tlen = strlen(inter);
  if (plen + tlen + 1 > room) {
    warn_bigger_than_buffer(id);
    tlen = room - 1 - plen;
  }
  memcpy(users_buffer + plen, inter, tlen);
  users_buffer[plen + tlen] = '\n';
  return static_cast<int>(plen + tlen + 1);
}

void asctime_line(char *out, size_t n) {
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr || n < 26 || asctime_r(&tm, out) == nullptr) {
    snprintf(out, n, "\n");
  }
}

int say_found(unsigned level, const CatalogHandle *h, int number, const char *signature, va_list *ap) {
  char scratch[16];
  const char *id = message_id(h, number, scratch, sizeof scratch);
  MessageText m{default_errstr, id, ap};
  if (h->catd != kNoCatalog) {
    const char *t = catgets(h->catd, h->set_id, number, default_errstr);
    if (t != nullptr && t != default_errstr && pm_catalog_text_matches(t, signature ? signature : ""))
      m = MessageText{t, nullptr, ap};
  }
  if (level < message_level) return 0;

  const char *prefix = level_prefix(level);
  char inter[kIntermediate];
  int flen = format_into(inter, sizeof inter, m);
  if (flen < 0) {
    inter[0] = '\0';
    flen = 0;
  }
  bool whole = static_cast<size_t>(flen) < sizeof inter;
  int best = 0;
  if (msg_stderr) best = put_line(stderr, "", prefix, inter, whole, m);
  if (msg_file && logFile != nullptr) {
    char when[64];
    asctime_line(when, sizeof when);
    int r = count(fputs(when, logFile) >= 0 ? static_cast<int>(strlen(when)) : 0);
    r += put_line(logFile, " ", prefix, inter, whole, m);
    fflush(logFile);
    if (r > best) best = r;
  }
  if (msg_buffer && users_buffer != nullptr && users_buffer_length > 0) {
    int r = put_buffer(prefix, inter, id);
    if (r > best) best = r;
  }
  return best;
}

int say_not_found(const CatalogHandle *h, int number) {
  char scratch[16];
  const char *id = message_id(h, number, scratch, sizeof scratch);
  const char *name = h->cat_name ? h->cat_name : "";
  const char *nls = h->nls_path ? h->nls_path : "";
  int best = 0;
  if (msg_stderr) best = count(fprintf(stderr, "\n" SAY_NOT_FOUND_TEXT, id, name, nls, h->print_string));
  if (msg_file && logFile != nullptr) {
    int r = count(fprintf(logFile, "\n" SAY_NOT_FOUND_TEXT, id, name, nls, h->print_string));
    fflush(logFile);
    if (r > best) best = r;
  }
  if (msg_buffer && users_buffer != nullptr && users_buffer_length > 0) {
    char inter[kIntermediate];
    int n = snprintf(inter, sizeof inter, SAY_NOT_FOUND_TEXT, id, name, nls, h->print_string);
    size_t tlen = n < 0 ? 0 : strlen(inter);
    memset(users_buffer, 0, static_cast<size_t>(users_buffer_length));
    size_t room = static_cast<size_t>(users_buffer_length) - 1;
    if (tlen > room) {
      warn_bigger_than_buffer(id);
      if (room >= 1) {
        memcpy(users_buffer, inter, room - 1);
        users_buffer[room - 1] = '\n';
      }
      tlen = room;
    } else {
      memcpy(users_buffer, inter, tlen);
    }
    if (static_cast<int>(tlen) > best) best = static_cast<int>(tlen);
  }
  return best;
}

int say_internal_error() {
  int best = 0;
  if (msg_stderr) best = count(fputs(kInternalError, stderr) >= 0 ? static_cast<int>(strlen(kInternalError)) : 0);
  if (msg_file && logFile != nullptr) {
    int r = count(fprintf(logFile, "%s", kInternalError));
    fflush(logFile);
    if (r > best) best = r;
  }
  return best;
}

}  // namespace

// ---- opening and closing --------------------------------------------------

CatalogHandle *initMessage_noX(const char *cat_name, int set_id, const char *const *names) {
  S.cat_name = cat_name ? cat_name : "";
  S.set_id = set_id;
  S.names = names;
  char *language = language_copy("lc_messages", "lang");
  bool language_branch = language != nullptr && language[0] != 'C';

  set_NLSPATH();
  S.catd = kNoCatalog;
  if (language_branch) {
    if (S.cat_found) {
      // The message locale follows the environment, except where the
      // language was chosen by the caller or the process runs as root:
      // setting it would read locale files that the environment names.
      if (!language_chosen && geteuid() != 0) setlocale(LC_MESSAGES, "");
      S.catd = open_found_catalog(S.cat_path);
    }
    if (S.catd == kNoCatalog && msg_stderr)
      fprintf(stderr, "(NLS) Opening of \"%s\" message catalog failed\n", S.cat_name);
  } else {
    if (S.cat_found) S.catd = open_found_catalog(S.cat_path);
    if (S.catd == kNoCatalog && msg_stderr)
      fprintf(stderr, "(C) Opening of \"%s\" message catalog failed\n", S.cat_name);
  }
  free(S.cat_path);
  S.cat_path = nullptr;
  free(language);

  if (!S.cat_found && msg_stderr)
    fprintf(stderr,
            "\nMessage catalog not found during Catalog Initialization Routine.\nYour NLSPATH is probably not "
            "set correctly. Message Catalog name = \"%s\".\ncurrent NLSPATH = \"%s\".\nNLSPATH strings after "
            "expansion of variables = \"%s\"\nIf NLSPATH is set correctly, check LANG or LC_MESSAGES "
            "variables\n",
            S.cat_name, S.nls_path, S.print_string);

  CatalogHandle *h = reinterpret_cast<CatalogHandle *>(SAY_MALLOC(sizeof(CatalogHandle), "hCatalog"));
  h->catd = S.catd;
  h->cat_name = SAY_STRDUP(S.cat_name, "hCatalog->cat_name");
  h->set_id = S.set_id;
  h->names = S.names;
  h->cat_found = S.cat_found;
  h->nls_path = S.nls_path;  // the handle takes the state's copy
  S.nls_path = nullptr;
  memcpy(h->print_string, S.print_string, sizeof h->print_string);
  h->closed = 0;
  free(S.ref_path);
  S.ref_path = nullptr;

  if (const char *ml = getenv("MESSAGE_LEVEL")) {
    message_level = static_cast<unsigned>(decimal_value(ml));
    user_message_level = message_level;
  }
  if (message_level > 3) message_level = 3;
  if (const char *dl = getenv("DEBUG_LEVEL")) debug_level = decimal_value(dl);
  return h;
}

// Closes the catalog and releases the copies.  The record itself is kept,
// marked closed, so that a message through a stale handle still finds
// "closed" and prints the internal-error text instead of reading freed memory.
int closeMessage_noX(CatalogHandle *h) {
  if (h == nullptr || h->closed == -1) return 0;
  if (h->cat_found == 1 && h->catd != kNoCatalog) {
    catclose(h->catd);
    h->cat_found = 0;
  }
  h->catd = kNoCatalog;
  free(h->cat_name);
  h->cat_name = nullptr;
  free(h->nls_path);
  h->nls_path = nullptr;
  h->closed = -1;
  return 0;
}

namespace {

bool language_acceptable(const char *v) {
  return v != nullptr && strchr(v, '/') == nullptr && strstr(v, "..") == nullptr;
}

}  // namespace

void setMessageLanguage_noX(const char *lang) {
  if (lang == nullptr) {
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      lang = getenv(name);
      if (lang != nullptr && lang[0] != '\0') break;
      lang = nullptr;
    }
  }
  subLockMsg();
  free(chosen_language);
  chosen_language = language_acceptable(lang) ? SAY_STRDUP(lang, "lang") : nullptr;
  language_chosen = true;
  subUnlockMsg();
}

// ---- messages -------------------------------------------------------------

int _sayMessage_noX_sig(unsigned level, CatalogHandle *handle, int number, const char *signature, ...) {
  va_list ap;
  va_start(ap, signature);
  subLockMsg();
  int r;
  if (handle == nullptr || handle->closed == -1)
    r = say_internal_error();
  else if (handle->cat_found == 1)
    r = say_found(level, handle, number, signature, &ap);
  else
    r = say_not_found(handle, number);
  subUnlockMsg();
  va_end(ap);
  return r;
}

int _sayDebug_noX(int level, const char *format, ...) {
  int r = 0;
  subLockMsg();
  bool wanted = debug_mode == 1 ? (level & debug_level) > 0 : debug_level >= level;
  if (msg_stderr && wanted && format != nullptr) {
    char inter[kIntermediate];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(inter, sizeof inter, format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof inter) {
      r = count(fprintf(stderr, "D%d<L%d>: %s\n", level, debug_level, inter));
    } else {
      r = count(fprintf(stderr, "D%d<L%d>: ", level, debug_level));
      va_start(ap, format);
      r += count(vfprintf(stderr, format, ap));
      va_end(ap);
      r += count(fputs("\n", stderr) >= 0 ? 1 : 0);
    }
  }
  subUnlockMsg();
  return r;
}

// ---- settings -------------------------------------------------------------

int setMessageDestination_noX(int bits, int op) {
  subLockMsg();
  int before = msg_stderr | msg_popup | msg_file | msg_buffer;
  int result = before;
  char *sw[4] = {&msg_stderr, &msg_popup, &msg_file, &msg_buffer};
  const int bit[4] = {MSG_DEST_STDERR, MSG_DEST_POPUP, MSG_DEST_FILE, MSG_DEST_BUFFER};
  if (op >= 0 && op <= 2) {
    for (int i = 0; i < 4; ++i) {
      bool in = (bits & bit[i]) != 0;
      if (op == 0 && in) *sw[i] = static_cast<char>(bit[i]);
      if (op == 1 && in) *sw[i] = 0;
      if (op == 2) *sw[i] = in ? static_cast<char>(bit[i]) : 0;
    }
  } else if (op != 3) {
    result = 0;
  }
  subUnlockMsg();
  return result;
}

unsigned setMessageLevel_noX(unsigned level) {
  subLockMsg();
  unsigned before = message_level;
  if (level != user_message_level) message_level = level;
  if (message_level > 3) message_level = 3;
  subUnlockMsg();
  return before;
}

int setDebugLevel_noX(int level) {
  subLockMsg();
  int before = debug_level;
  debug_level = level;
  subUnlockMsg();
  return before;
}

void setDebugMode_noX(int mode) {
  subLockMsg();
  debug_mode = mode == 1 ? 1 : 0;
  subUnlockMsg();
}

void setMessageFILE_noX(FILE *stream) {
  subLockMsg();
  if (logFile != nullptr && logFile != stream) fclose(logFile);
  logFile = stream;
  subUnlockMsg();
}

// Opens a new log file (created or truncated, read and write).  The file is
// private to the user (0600) and a symbolic link at the path is refused.
FILE *setMessageLog_noX(const char *path) {
  subLockMsg();
  if (logFile != nullptr) fclose(logFile);
  logFile = nullptr;
  subUnlockMsg();
  if (path == nullptr) return nullptr;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "w+");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  subLockMsg();
  logFile = f;
  subUnlockMsg();
  return f;
}

void setMessageBuffer(char *buffer, int length) {
  subLockMsg();
  users_buffer = buffer;
  users_buffer_length = length;
  subUnlockMsg();
}

// ---- outer lock -----------------------------------------------------------

void LockMsg() {
  pid_t me = gettid();
  if (sayGlobeLockerThread.load() == me) return;  // already held by this thread
  pm_spin_lock(&sayGlobeLock, kLockSleepUs);
  sayGlobeLockerThread.store(me);
}

void UnlockMsg() {
  if (sayGlobeLockerThread.load() != gettid()) return;  // only the holder releases it
  sayGlobeLockerThread.store(0);
  _clear_lock(&sayGlobeLock, 0);
}
