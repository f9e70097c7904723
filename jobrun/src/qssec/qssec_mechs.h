// Authentication mechanisms: the library implements "unix" (the user's
// identity proven by a credential of the local credential service).
#pragma once

#include <string>
#include <vector>

namespace qssec {

// The mechanisms named in a list (separated by commas, blanks or NULs), in
// lower case, each once.
std::vector<std::string> parse_mechanisms(const std::string &list);

// The mechanisms of names that this library implements, in list order.
std::vector<std::string> supported_of(const std::vector<std::string> &names);

// The list text of names ("unix" or "a,b").
std::string join_mechanisms(const std::vector<std::string> &names);

}  // namespace qssec
