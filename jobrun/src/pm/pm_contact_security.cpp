// Security method file and run-time binding of the cluster security libraries.
#include "pm_contact_security.h"

#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pm_common.h"
#include "pm_paths.h"

// The start block's setup also stores a negative pm_sec_meth result here, so compare with
// SEC_METH_QSSEC instead of testing for nonzero.
int sec_meth = SEC_METH_NONE;
sec_dlsyms_t *sec_dlsyms = nullptr;
cu_dlsyms_t *cu_dlsyms = nullptr;
void *ravel_sec = nullptr;
void *ravel_cu = nullptr;
sec_status_t sec_status;
sec_token_t sec_tkn = 0;
// Not constant over a run: setup, the socket step and the context step each store their own flags
// here before calling the library, and sec_end gets whatever was stored last.
uint32_t sec_flags = 0;

namespace {

// The paths in use: the build defaults unless a test set others.
std::string method_file_path = PM_SECURITY_FILE;
std::string sec_lib_path = PM_QSSEC_LIB;
std::string cu_lib_path = PM_QSCU_LIB;
std::string last_load_error;

// The method file is read at most 78 characters at a time.
constexpr int METHOD_PIECE = 78;

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One method line: 1 QSSEC (or -4 without its libraries), 2 COMPAT, -1 other.
int method_of_line(const char *text) {
  // The whole line must match, in either case: "qssec" is accepted, but "QSSEC " with a trailing
  // blank is -1.
  if (strcasecmp(text, "QSSEC") == 0)
    return (file_exists(sec_lib_path) && file_exists(cu_lib_path)) ? 1 : -4;
  if (strcasecmp(text, "COMPAT") == 0) return 2;
  return -1;
}

// Binds name from lib into *slot; false when it is missing.
bool bind_one(void *lib, const char *name, void *slot) {
  void *sym = dlsym(lib, name);
  if (sym == nullptr) return false;
  // The slots have different function pointer types, so the address is copied as bytes. slot must
  // point to a pointer of the same size as sym.
  memcpy(slot, &sym, sizeof sym);
  return true;
}

}  // namespace

int pm_sec_meth() {
  FILE *f = fopen(method_file_path.c_str(), "r");
  if (f == nullptr) return -3;
  int result = -1;
  bool seen = false;
  char piece[METHOD_PIECE + 1];
  while (fgets(piece, sizeof piece, f) != nullptr) {
    // The blank-line test needs the newline, so it comes before the newline is cut off.
    if (piece[0] == '#' || piece[0] == '!' || piece[0] == '\n') continue;
    piece[strcspn(piece, "\n")] = '\0';
    int method = method_of_line(piece);
    // An unknown line gives -1 at once, even when it is the second one. -4 is instead kept as a
    // result and reading goes on: QSSEC without its libraries followed by COMPAT gives -2, not -4.
    // Repeating the same method also gives -2.
    if (method == -1) {
      fclose(f);
      return -1;
    }
    if (seen) {
      fclose(f);
      return -2;
    }
    seen = true;
    result = method;
  }
  fclose(f);
  return result;
}

int pm_sec_meth_message(int result, const char *node) {
  int number = 0;
  switch (result) {
    case -3: number = 453; break;
    case -1: number = 440; break;
    case -4: number = 441; break;
    case -2: number = 443; break;
    default: return 0;
  }
  _sayMessage_noX(MSG_ERROR, jobrun_cat, number, node ? node : "");
  return number;
}

int dlopen_and_get_ravel_syms() {
  if (sec_dlsyms != nullptr && cu_dlsyms != nullptr) return 0;
  // Both loads are attempted before either result is looked at.
  last_load_error.clear();
  // A handle from an earlier call is kept, so after a partial failure only the library that did
  // not load is tried again. RTLD_NOW makes unresolved symbols fail here and not at the first call
  // through the table.
  if (ravel_sec == nullptr) {
    ravel_sec = dlopen(sec_lib_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    // dlerror is read before the second dlopen, which could replace the text. When both fail, the
    // two texts are joined with "; ".
    if (ravel_sec == nullptr) last_load_error = dlerror();
  }
  if (ravel_cu == nullptr) {
    ravel_cu = dlopen(cu_lib_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (ravel_cu == nullptr) {
      if (!last_load_error.empty()) last_load_error += "; ";
      last_load_error += dlerror();
    }
  }
  if (ravel_sec == nullptr || ravel_cu == nullptr) {
    _sayDebug_noX(1, "loading the cluster security libraries failed: %s", last_load_error.c_str());
    return 1;
  }

  // The tables are filled locally and published together only after every name is bound, so other
  // code never sees a partly filled one. On failure the handles stay open and a later call goes
  // straight to the binding.
  auto *sec = static_cast<sec_dlsyms_t *>(PM_CALLOC(1, sizeof(sec_dlsyms_t)));
  auto *cu = static_cast<cu_dlsyms_t *>(PM_CALLOC(1, sizeof(cu_dlsyms_t)));
  struct entry {
    void *lib;
    const char *name;
    void *slot;
  };
  const entry entries[] = {
      {ravel_sec, "sec_complete_sec_context", &sec->sec_complete_sec_context},
      {ravel_sec, "sec_create_id_context", &sec->sec_create_id_context},
      {ravel_sec, "sec_end", &sec->sec_end},
      {ravel_sec, "sec_end_context", &sec->sec_end_context},
      {ravel_sec, "sec_get_auth_methods", &sec->sec_get_auth_methods},
      {ravel_sec, "sec_login_as_service", &sec->sec_login_as_service},
      {ravel_sec, "sec_receive_sec_context", &sec->sec_receive_sec_context},
      {ravel_sec, "sec_reconcile_auth_methods", &sec->sec_reconcile_auth_methods},
      {ravel_sec, "sec_release_buffer", &sec->sec_release_buffer},
      {ravel_sec, "sec_setup_socket", &sec->sec_setup_socket},
      {ravel_sec, "sec_start", &sec->sec_start},
      {ravel_sec, "sec_start_sec_context", &sec->sec_start_sec_context},
      {ravel_sec, "sec_user_valid", &sec->sec_user_valid},
      {ravel_cu, "cu_get_errmsg_1", &cu->cu_get_errmsg_1},
      {ravel_cu, "cu_get_error_1", &cu->cu_get_error_1},
      {ravel_cu, "cu_rel_errmsg_1", &cu->cu_rel_errmsg_1},
      {ravel_cu, "cu_rel_error_1", &cu->cu_rel_error_1},
  };
  for (const entry &e : entries) {
    if (!bind_one(e.lib, e.name, e.slot)) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 11, e.name);
      free(sec);
      free(cu);
      return -1;
    }
  }
  sec_dlsyms = sec;
  cu_dlsyms = cu;
  return 0;
}

// The pointer refers to the static string, so it holds only until the next load attempt changes
// that string.
const char *pm_sec_load_error() { return last_load_error.c_str(); }

char *pm_sec_error_text() {
  // Even the fixed text is a heap copy, because callers free the result in every case.
  if (cu_dlsyms == nullptr) return PM_STRDUP("unknown error");
  cu_error_t error = 0;
  char *text = nullptr;
  cu_dlsyms->cu_get_error_1(&error);
  cu_dlsyms->cu_get_errmsg_1(error, &text);
  // The copy must be made before the library's text and error are released below.
  char *copy = PM_STRDUP(text != nullptr ? text : "unknown error");
  if (text != nullptr) cu_dlsyms->cu_rel_errmsg_1(text);
  cu_dlsyms->cu_rel_error_1(error);
  return copy;
}

// The paths affect later calls only; tables that are already bound stay in use until
// pm_security_reset_for_test.
void pm_security_paths_for_test(const char *method_file, const char *sec_lib, const char *cu_lib) {
  if (method_file != nullptr) method_file_path = method_file;
  if (sec_lib != nullptr) sec_lib_path = sec_lib;
  if (cu_lib != nullptr) cu_lib_path = cu_lib;
}

void pm_security_reset_for_test() {
  // The tables point into the libraries, so they are dropped before the handles are closed. The
  // paths set for a test are kept.
  free(sec_dlsyms);
  free(cu_dlsyms);
  sec_dlsyms = nullptr;
  cu_dlsyms = nullptr;
  if (ravel_sec != nullptr) dlclose(ravel_sec);
  if (ravel_cu != nullptr) dlclose(ravel_cu);
  ravel_sec = nullptr;
  ravel_cu = nullptr;
}
