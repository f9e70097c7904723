// The fixed waits of the shell's programs, in one place.
#pragma once

#include <chrono>
#include <thread>

struct Waits {
  // Between two connection attempts to a peer that refused or is not there.
  int connectRetryMicroseconds = 1000000;
};

inline Waits waits;

inline void wait_microseconds(int us) {
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}
