// Test replacement of the error-text companion of the cluster security
// library: hands out the text of the security library's last failure.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "pm_qssec.h"

namespace {
constexpr cu_error_t ERROR_HANDLE = 0x4355;

// The fake security library, loaded with global symbols, keeps the text.
const char *last_error_text() {
  using getter = const char *(*)();
  void *sym = dlsym(RTLD_DEFAULT, "fake_qssec_last_error");
  if (sym == nullptr) return "no error recorded";
  getter get;
  memcpy(&get, &sym, sizeof get);
  const char *text = get();
  return (text != nullptr && text[0] != '\0') ? text : "no error recorded";
}
}  // namespace

extern "C" {

int cu_get_error_1(cu_error_t *error) {
  if (error == nullptr) return 4;
  *error = ERROR_HANDLE;
  return 0;
}

int cu_get_errmsg_1(cu_error_t error, char **text) {
  if (text == nullptr) return 4;
  *text = strdup(error == ERROR_HANDLE ? last_error_text() : "bad error handle");
  return *text != nullptr ? 0 : 4;
}

int cu_rel_errmsg_1(char *text) {
  free(text);
  return 0;
}

int cu_rel_error_1(cu_error_t error) { return error == ERROR_HANDLE ? 0 : 4; }

}  // extern "C"
