// The calls of the cluster security library (libqs_sec.so) and of its
// error-text companion (libqs_cu.so), as jobrun and jobd use them.  Both
// libraries are loaded at run time; this header is shared by the callers and
// by the test replacement of the libraries, so that both agree on the layout
// of every argument on 32-bit and 64-bit builds alike.
//
// Every call returns an int, 0 meaning success.  Tokens, contexts, identities
// and error handles are opaque 32-bit handles owned by the library (never a
// pointer); buffers that the library fills are returned with
// sec_release_buffer.
#pragma once

#include <cstdint>

extern "C" {

typedef uint32_t sec_token_t;     // library token of the process
typedef uint32_t sec_context_t;   // security context of one connection
typedef uint32_t sec_identity_t;  // identity established by an exchange
typedef uint32_t cu_error_t;      // handle of the last error

// The 76-byte status area that the library fills.
struct sec_status_t {
  unsigned char area[76];
};

// A buffer: its length and where it is.  The length of a mechanism list does
// not count the final NUL that the list carries.
struct sec_buffer_desc {
  uint32_t length;
  void *value;
};

// Flags of the calls.
constexpr uint32_t SEC_START_FLAGS = 16;              // sec_start on both sides
constexpr uint32_t SEC_SOCKET_LAUNCHER = 0x2000000;   // sec_setup_socket, launcher
constexpr uint32_t SEC_SOCKET_DAEMON_ADD = 0x12000000;  // added by the daemon
constexpr int32_t SEC_CONTEXT_FLAGS = 2;              // sec_start_sec_context
constexpr uint32_t SEC_ID_FLAGS = 1;                  // sec_create_id_context

// Result of sec_login_as_service / sec_receive_sec_context when an error text
// is available through the cu_ calls.
constexpr int SEC_RC_TEXT = 3;

// The service name both sides use.
#define QS_SEC_SERVICE "qsjobd"

// ---- the calls -----------------------------------------------------------
typedef int (*sec_complete_sec_context_t)(sec_status_t *status, sec_buffer_desc *input,
                                          sec_context_t *context, sec_buffer_desc *output);
typedef int (*sec_create_id_context_t)(sec_status_t *status, sec_token_t token, uint32_t flags,
                                       sec_context_t context, sec_identity_t *identity);
typedef int (*sec_end_t)(sec_status_t *status, uint32_t flags, sec_token_t *token);
typedef int (*sec_end_context_t)(sec_status_t *status, sec_context_t *context, sec_buffer_desc *buffer);
typedef int (*sec_get_auth_methods_t)(sec_buffer_desc *list, int32_t *count);
typedef int (*sec_login_as_service_t)(sec_status_t *status, const char *service, sec_token_t token);
typedef int (*sec_receive_sec_context_t)(sec_status_t *status, sec_token_t token, sec_buffer_desc *input,
                                         sec_context_t *context, sec_buffer_desc *output);
typedef int (*sec_reconcile_auth_methods_t)(sec_buffer_desc *received, sec_buffer_desc *reconciled);
typedef int (*sec_release_buffer_t)(sec_buffer_desc *buffer);
typedef int (*sec_setup_socket_t)(sec_token_t token, int32_t fd, uint32_t flags, uint32_t reserved,
                                  sec_context_t *context);
typedef int (*sec_start_t)(sec_status_t *status, uint32_t flags, sec_token_t *token);
typedef int (*sec_start_sec_context_t)(sec_status_t *status, sec_token_t token, sec_buffer_desc *mechs,
                                       const char *service, const char *host, int32_t flags,
                                       sec_context_t *context, sec_buffer_desc *output);
typedef int (*sec_user_valid_t)(sec_status_t *status, sec_identity_t identity, const char *user);

typedef int (*cu_get_errmsg_1_t)(cu_error_t error, char **text);
typedef int (*cu_get_error_1_t)(cu_error_t *error);
typedef int (*cu_rel_errmsg_1_t)(char *text);
typedef int (*cu_rel_error_1_t)(cu_error_t error);

// Declarations for the library's own definitions (the test replacement).
int sec_complete_sec_context(sec_status_t *status, sec_buffer_desc *input, sec_context_t *context,
                             sec_buffer_desc *output);
int sec_create_id_context(sec_status_t *status, sec_token_t token, uint32_t flags, sec_context_t context,
                          sec_identity_t *identity);
int sec_end(sec_status_t *status, uint32_t flags, sec_token_t *token);
int sec_end_context(sec_status_t *status, sec_context_t *context, sec_buffer_desc *buffer);
int sec_get_auth_methods(sec_buffer_desc *list, int32_t *count);
int sec_login_as_service(sec_status_t *status, const char *service, sec_token_t token);
int sec_receive_sec_context(sec_status_t *status, sec_token_t token, sec_buffer_desc *input,
                            sec_context_t *context, sec_buffer_desc *output);
int sec_reconcile_auth_methods(sec_buffer_desc *received, sec_buffer_desc *reconciled);
int sec_release_buffer(sec_buffer_desc *buffer);
int sec_setup_socket(sec_token_t token, int32_t fd, uint32_t flags, uint32_t reserved, sec_context_t *context);
int sec_start(sec_status_t *status, uint32_t flags, sec_token_t *token);
int sec_start_sec_context(sec_status_t *status, sec_token_t token, sec_buffer_desc *mechs, const char *service,
                          const char *host, int32_t flags, sec_context_t *context, sec_buffer_desc *output);
int sec_user_valid(sec_status_t *status, sec_identity_t identity, const char *user);

int cu_get_errmsg_1(cu_error_t error, char **text);
int cu_get_error_1(cu_error_t *error);
int cu_rel_errmsg_1(char *text);
int cu_rel_error_1(cu_error_t error);

}  // extern "C"

// The 13 security entry points, bound in this order.
struct sec_dlsyms_t {
  sec_complete_sec_context_t sec_complete_sec_context;
  sec_create_id_context_t sec_create_id_context;
  sec_end_t sec_end;
  sec_end_context_t sec_end_context;
  sec_get_auth_methods_t sec_get_auth_methods;
  sec_login_as_service_t sec_login_as_service;
  sec_receive_sec_context_t sec_receive_sec_context;
  sec_reconcile_auth_methods_t sec_reconcile_auth_methods;
  sec_release_buffer_t sec_release_buffer;
  sec_setup_socket_t sec_setup_socket;
  sec_start_t sec_start;
  sec_start_sec_context_t sec_start_sec_context;
  sec_user_valid_t sec_user_valid;
};

// The 4 error-text entry points, bound in this order.
struct cu_dlsyms_t {
  cu_get_errmsg_1_t cu_get_errmsg_1;
  cu_get_error_1_t cu_get_error_1;
  cu_rel_errmsg_1_t cu_rel_errmsg_1;
  cu_rel_error_1_t cu_rel_error_1;
};
