// The credential service through libmunge.
#include "qssec_munge.h"

#include <munge.h>

#include <cstdlib>
#include <cstring>

namespace qssec {

namespace {

// Longest credential accepted for decoding.
constexpr size_t MAX_CREDENTIAL = 65536;

// Prefers the context's own message, which has more detail, and falls back to the general text for
// the code when the context has none.
std::string error_text(munge_ctx_t ctx, munge_err_t err) {
  const char *t = ctx != nullptr ? munge_ctx_strerror(ctx) : nullptr;
  if (t == nullptr) t = munge_strerror(err);
  return t != nullptr ? t : "unknown credential service error";
}

}  // namespace

bool make_credential(const std::string &payload, uid_t restrict_uid, std::string *credential, std::string *why) {
  munge_ctx_t ctx = munge_ctx_create();
  if (ctx == nullptr) {
    *why = "no memory for a credential context";
    return false;
  }
  // The restriction has to be set before encoding, since it becomes part of the credential. If it
  // fails, nothing is encoded, so no unrestricted credential is made.
  munge_err_t err = munge_ctx_set(ctx, MUNGE_OPT_UID_RESTRICTION, restrict_uid);
  char *cred = nullptr;
  if (err == EMUNGE_SUCCESS)
    err = munge_encode(&cred, ctx, payload.data(), static_cast<int>(payload.size()));
  bool ok = err == EMUNGE_SUCCESS && cred != nullptr;
  if (ok) *credential = cred;
  else *why = error_text(ctx, err);
  // Reached on success and failure alike; free accepts the null pointer left when nothing was
  // encoded. The caller already has its own copy.
  free(cred);
  munge_ctx_destroy(ctx);
  return ok;
}

bool decode_credential(const std::string &credential, decoded_credential *out, std::string *why) {
  // The credential is passed on as a C string, so an embedded NUL would cut it short; such input
  // is refused before the service is asked.
  if (credential.empty() || credential.size() > MAX_CREDENTIAL || memchr(credential.data(), 0, credential.size())) {
    *why = "the credential is empty, too long or not text";
    return false;
  }
  munge_ctx_t ctx = munge_ctx_create();
  if (ctx == nullptr) {
    *why = "no memory for a credential context";
    return false;
  }
  void *buf = nullptr;
  int len = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  munge_err_t err = munge_decode(credential.c_str(), ctx, &buf, &len, &uid, &gid);
  bool ok = err == EMUNGE_SUCCESS;
  // *out is written on success alone, so after a failure it keeps its former contents.
  if (ok) {
    out->payload.assign(static_cast<const char *>(buf), len > 0 ? static_cast<size_t>(len) : 0);
    out->uid = uid;
    out->gid = gid;
  } else {
    *why = error_text(ctx, err);
  }
  // munge can return a payload together with some errors, such as an expired or replayed
  // credential, so the buffer is freed on both paths.
  free(buf);
  munge_ctx_destroy(ctx);
  return ok;
}

bool service_answers(std::string *why) {
  munge_ctx_t ctx = munge_ctx_create();
  if (ctx == nullptr) {
    *why = "no memory for a credential context";
    return false;
  }
  char *cred = nullptr;
  // An encode without payload is enough of a probe: it needs a full round trip to the service. The
  // credential itself is thrown away.
  munge_err_t err = munge_encode(&cred, ctx, nullptr, 0);
  if (err != EMUNGE_SUCCESS) *why = error_text(ctx, err);
  free(cred);
  munge_ctx_destroy(ctx);
  return err == EMUNGE_SUCCESS;
}

}  // namespace qssec
