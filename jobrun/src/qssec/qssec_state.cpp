// Handle tables, the last failure and buffers of the security library.
#include "qssec_state.h"

#include <cstdlib>
#include <cstring>

namespace qssec {

namespace {

int last_code = 0;
std::string last_text;

// Status area: the result as a 32-bit number, then the text of the last
// failure (NUL-terminated, cut to fit); all zero after a success.
void fill_status(sec_status_t *status, int rc, const std::string &text) {
  if (status == nullptr) return;
  memset(status->area, 0, sizeof status->area);
  int32_t code = rc;
  memcpy(status->area, &code, sizeof code);
  size_t room = sizeof status->area - sizeof code - 1;
  memcpy(status->area + sizeof code, text.data(), text.size() < room ? text.size() : room);
}

}  // namespace

handle_table<token_entry> &tokens() {
  static handle_table<token_entry> t;
  return t;
}
handle_table<context_entry> &contexts() {
  static handle_table<context_entry> t;
  return t;
}
handle_table<identity_entry> &identities() {
  static handle_table<identity_entry> t;
  return t;
}

int succeed(sec_status_t *status, int rc) {
  fill_status(status, rc, "");
  return rc;
}

int fail(sec_status_t *status, const std::string &text) {
  last_code = RC_FAILED;
  last_text = text;
  fill_status(status, RC_FAILED, text);
  return RC_FAILED;
}

int last_error_code() { return last_code; }
const std::string &last_error_text() { return last_text; }

bool put_buffer(sec_buffer_desc *b, const std::string &text) {
  char *p = static_cast<char *>(malloc(text.size() + 1));
  if (p == nullptr) return false;
  memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  b->value = p;
  b->length = static_cast<uint32_t>(text.size());
  return true;
}

std::string buffer_text(const sec_buffer_desc *b) {
  if (b == nullptr || b->value == nullptr || b->length == 0) return std::string();
  return std::string(static_cast<const char *>(b->value), b->length);
}

}  // namespace qssec
