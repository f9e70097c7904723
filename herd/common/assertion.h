// Programming errors stop the program with the failed assertion, in every
// build type (the release builds define NDEBUG).
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void herd_assertion_failed(const char* expression, const char* file, int line,
                                               const char* function) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expression);
  std::abort();
}

#define HERD_ASSERT(expression) \
  ((expression) ? void(0) : herd_assertion_failed(#expression, __FILE__, __LINE__, __func__))
