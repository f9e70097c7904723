// Credentials of the local credential service (munged): made for one user
// id, decoded with the id of the process that made them.
#pragma once

#include <sys/types.h>

#include <string>

namespace qssec {

struct decoded_credential {
  std::string payload;
  uid_t uid = 0;  // of the process that made the credential
  gid_t gid = 0;
};

// A credential carrying payload that only a process of restrict_uid (or
// root) can decode.  False with the service's error text in *why.
bool make_credential(const std::string &payload, uid_t restrict_uid, std::string *credential, std::string *why);

// Decodes a credential: false with the service's error text (invalid,
// expired, replayed, not for this user, service not answering).
bool decode_credential(const std::string &credential, decoded_credential *out, std::string *why);

// True when the service answers (a credential can be made).
bool service_answers(std::string *why);

}  // namespace qssec
