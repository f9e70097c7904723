/*
 * Holds the console's waits and shortens the connection attempts on request: at 50 percent, 30
 * become 15. Malformed or out-of-range settings change nothing.
 */
#include "console_waits.h"

#include <cstdlib>

ConsoleWaits consoleWaits;

void ReadConsoleWaitTuning() {
  const char* text = std::getenv("HERD_S_WAIT_PERCENT");
  if (!text || !*text) return;
  char* end;
  long percent = std::strtol(text, &end, 10);
  if (*end || percent < 1 || percent > 100) return;
  long attempts = consoleWaits.connectAttempts * percent / 100;
  consoleWaits.connectAttempts = attempts < 1 ? 1 : int(attempts);
}
