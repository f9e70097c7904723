/*
 * Holds the global wait settings and scales several of them in place by a percentage from the
 * environment, so a second call would scale them again.
 */
#include "waits.h"

#include <cstdlib>

AgentWaits agentWaits;
ConsoleWaits consoleWaits;

namespace {

// VALUE cut to PERCENT of itself, at least 1.
int Scaled(int value, long percent) {
  // Division rounds down: 7 at 50 percent gives 3, and 1 gives 0, raised to 1.
  long scaled = value * percent / 100;
  return scaled < 1 ? 1 : int(scaled);
}

}  // namespace

void ReadWaitTuning() {
  const char* text = std::getenv("HERD_S_WAIT_PERCENT");
  if (!text || !*text) return;
  char* end;
  long percent = std::strtol(text, &end, 10);
  if (*end || percent < 1 || percent > 100) return;
  for (int* wait : {&agentWaits.connectAttempts, &agentWaits.handshakeSeconds,
                    &agentWaits.childrenSeconds, &agentWaits.firstPromptSeconds,
                    &agentWaits.leafFileChecks, &agentWaits.leafFileReads,
                    &consoleWaits.connectAttempts})
    *wait = Scaled(*wait, percent);
}
