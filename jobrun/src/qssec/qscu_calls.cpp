// The error-text companion of the security library (libqs_cu.so): an error
// handle holds a copy of the security library's last failure.  The security
// library is loaded first with global symbols; its snapshot call is found
// through the global scope.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pm_qssec.h"

namespace {

struct error_entry {
  int32_t code;
  std::string text;
};

std::vector<std::unique_ptr<error_entry>> errors;

constexpr int CU_BAD_ARGUMENT = 4;
constexpr uint32_t TEXT_SIZE = 1024;

error_entry snapshot() {
  using snapshot_fn = int (*)(int32_t *, char *, uint32_t);
  void *sym = dlsym(RTLD_DEFAULT, "qs_sec_error_snapshot");
  if (sym == nullptr) return {0, "the cluster security library is not loaded"};
  snapshot_fn fn;
  memcpy(&fn, &sym, sizeof fn);
  char text[TEXT_SIZE] = "";
  int32_t code = 0;
  fn(&code, text, sizeof text);
  return {code, text[0] != '\0' ? text : "no failure recorded"};
}

error_entry *find(cu_error_t h) { return h >= 1 && h <= errors.size() ? errors[h - 1].get() : nullptr; }

}  // namespace

extern "C" {

int cu_get_error_1(cu_error_t *error) {
  if (error == nullptr) return CU_BAD_ARGUMENT;
  auto e = std::make_unique<error_entry>(snapshot());
  for (size_t i = 0; i < errors.size(); ++i)
    if (!errors[i]) {
      errors[i] = std::move(e);
      *error = static_cast<cu_error_t>(i + 1);
      return 0;
    }
  errors.push_back(std::move(e));
  *error = static_cast<cu_error_t>(errors.size());
  return 0;
}

int cu_get_errmsg_1(cu_error_t error, char **text) {
  error_entry *e = find(error);
  if (e == nullptr || text == nullptr) return CU_BAD_ARGUMENT;
  *text = strdup(e->text.c_str());
  return *text != nullptr ? 0 : CU_BAD_ARGUMENT;
}

int cu_rel_errmsg_1(char *text) {
  free(text);
  return 0;
}

int cu_rel_error_1(cu_error_t error) {
  if (find(error) == nullptr) return CU_BAD_ARGUMENT;
  errors[error - 1].reset();
  return 0;
}

}  // extern "C"
