// What the credentials of the security exchange carry, and the checks each
// side makes on what it decoded.  Pure text handling, no credential service:
// the launcher's request names the service, the daemon's host name as the
// launcher knows it, both TCP endpoints of the connection and a random
// nonce; the daemon's reply echoes them; the launcher's confirmation names
// the nonce once more.
#pragma once

#include <string>

namespace qssec {

// The kinds of credential payload.
inline constexpr const char *KIND_REQUEST = "request";
inline constexpr const char *KIND_REPLY = "reply";

struct payload {
  std::string kind;     // KIND_REQUEST or KIND_REPLY
  std::string service;  // the service the launcher asks for
  std::string host;     // the daemon's host name as the launcher gave it
  std::string client;   // the launcher's endpoint ("addr:port", "[addr6]:port")
  std::string server;   // the daemon's endpoint
  std::string nonce;    // hex text chosen by the launcher
};

// Limits of what a payload may hold.
inline constexpr size_t MAX_FIELD = 255;
inline constexpr size_t NONCE_HEX = 32;

// The text form of p (one "key value" line per field).
std::string format_payload(const payload &p);

// Reads a payload: every field exactly once, nothing else.  False with
// *why set when the text is not a payload.
bool parse_payload(const std::string &text, payload *p, std::string *why);

// The daemon's check of the launcher's request.  local and peer are the
// daemon's view of its connection; host_is_ours says whether a name names
// this node.  Returns "" when the request holds, else why it does not.
template <typename HostCheck>
std::string check_request(const payload &p, const std::string &service, const std::string &local,
                          const std::string &peer, HostCheck host_is_ours);

// The launcher's check of the daemon's reply against the request it sent;
// local and peer are the launcher's view of the connection.
std::string check_reply(const payload &reply, const payload &sent, const std::string &local,
                        const std::string &peer);

// The confirmation the launcher sends once the reply holds.
std::string confirmation(const std::string &nonce);

// A fresh random nonce (NONCE_HEX hex digits); "" when no randomness.
std::string new_nonce();

// ---- template body ----------------------------------------------------------
std::string check_request_fields(const payload &p, const std::string &service, const std::string &local,
                                 const std::string &peer);

template <typename HostCheck>
std::string check_request(const payload &p, const std::string &service, const std::string &local,
                          const std::string &peer, HostCheck host_is_ours) {
  std::string why = check_request_fields(p, service, local, peer);
  if (!why.empty()) return why;
  if (!host_is_ours(p.host)) return "the credential was made for the host " + p.host + ", not for this node";
  return "";
}

}  // namespace qssec
