// Where an agent's session key comes from when it is not typed with -k:
// the system's random source for a new session, the standard input for a
// child that its parent started (-K), or the environment for a leaf that an
// outside launcher started.
#pragma once

// The environment variable that carries the key to the agents an outside
// launcher starts.
extern const char* const SESSION_KEY_VARIABLE;

// A key drawn from the system's random source over the whole range of -k.
int RandomSessionKey();

// The key as one line of decimal digits on standard input; the standard
// input is /dev/null afterwards.  Raises an Error when there is none.
int SessionKeyFromInput();

// The key in SESSION_KEY_VARIABLE, when it is set; the variable is removed
// either way, so that clients do not inherit it.  Raises an Error when it
// holds no key.
bool SessionKeyFromEnvironment(int& key);
