/*
 * Keeps the wait limits in one shared object and lets an environment variable shrink six of them
 * to a percentage.
 */
#include "agent_waits.h"

#include <cstdlib>
#include <cstring>

AgentWaits agentWaits;

namespace {

int Scaled(int seconds, long percent) {
  long value = seconds * percent / 100;
  // 5 at 10 percent divides down to 0 and becomes 1; zero leaf file checks would fail without
  // looking once.
  return value < 1 ? 1 : int(value);
}

}  // namespace

void ReadWaitTuning() {
  const char* text = std::getenv("HERD_S_WAIT_PERCENT");
  if (!text || !*text) return;
  char* end;
  long percent = std::strtol(text, &end, 10);
  // Trailing text, as in "50%", leaves every limit unchanged.
  if (*end || percent < 1 || percent > 100) return;
  // Scaling is in place, so a second call would shrink the limits again.
  agentWaits.connectAttempts = Scaled(agentWaits.connectAttempts, percent);
  agentWaits.handshakeSeconds = Scaled(agentWaits.handshakeSeconds, percent);
  agentWaits.childrenSeconds = Scaled(agentWaits.childrenSeconds, percent);
  agentWaits.firstPromptSeconds = Scaled(agentWaits.firstPromptSeconds, percent);
  agentWaits.leafFileChecks = Scaled(agentWaits.leafFileChecks, percent);
  agentWaits.leafFileReads = Scaled(agentWaits.leafFileReads, percent);
}
