// Per-process state of the security library: tokens, connection contexts
// and identities are small integer handles into tables of this process;
// the last failure (result and text) is kept for the error-text calls and
// copied into the caller's 76-byte status area.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pm_qssec.h"
#include "qssec_payload.h"

namespace qssec {

// Result of a failed call: an error text is available.
inline constexpr int RC_FAILED = SEC_RC_TEXT;
// The bit of sec_setup_socket's flags that marks the accepting side.
inline constexpr uint32_t SOCKET_ACCEPTOR = 0x10000000;

struct token_entry {
  bool service = false;  // logged in as the service
  std::string service_name;
};

enum class stage { fresh, request_sent, replied, established, failed };

struct context_entry {
  sec_token_t token = 0;
  bool acceptor = false;  // the daemon's side
  struct sockaddr_storage local_addr {};
  std::string local, peer;  // endpoint texts, this side's view
  stage at = stage::fresh;
  payload request;  // what the launcher sent (both sides keep it)
  uid_t uid = 0;    // the proven user (acceptor, once replied)
  gid_t gid = 0;
};

struct identity_entry {
  uid_t uid = 0;
  gid_t gid = 0;
};

// A table of entries reached by handle (index + 1; 0 is no handle).
template <typename T>
class handle_table {
 public:
  uint32_t add(const T &v) {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (!slots_[i]) {
        slots_[i] = std::make_unique<T>(v);
        return static_cast<uint32_t>(i + 1);
      }
    slots_.push_back(std::make_unique<T>(v));
    return static_cast<uint32_t>(slots_.size());
  }
  T *find(uint32_t h) { return h >= 1 && h <= slots_.size() ? slots_[h - 1].get() : nullptr; }
  void drop(uint32_t h) {
    if (find(h) != nullptr) slots_[h - 1].reset();
  }
  template <typename F>
  void drop_if(F pred) {
    for (auto &s : slots_)
      if (s && pred(*s)) s.reset();
  }

 private:
  std::vector<std::unique_ptr<T>> slots_;
};

handle_table<token_entry> &tokens();
handle_table<context_entry> &contexts();
handle_table<identity_entry> &identities();

// Records a success of call in status.
int succeed(sec_status_t *status, int rc = 0);
// Records a failure: the text becomes the last error and goes into status.
int fail(sec_status_t *status, const std::string &text);

// The last failure's result and text.
int last_error_code();
const std::string &last_error_text();

// A heap buffer holding text (and a NUL that its length does not count).
bool put_buffer(sec_buffer_desc *b, const std::string &text);
// The bytes of a buffer.
std::string buffer_text(const sec_buffer_desc *b);

}  // namespace qssec
