// Every fixed wait and limit of the agent, in one place.  The setting
// HERD_S_WAIT_PERCENT (1 to 100), read once at start-up, shortens them to
// that share, at least one second each; the tests use it.
#ifndef HERD_AGENT_WAITS_H
#define HERD_AGENT_WAITS_H

struct AgentWaits {
  // Connection attempts to the parent, one second apart (message 130).
  int connectAttempts = 60;
  // A child's handshake must have arrived this long after its connection.
  int handshakeSeconds = 10;
  // The wait for the children ends this long after the last start.
  int childrenSeconds = 120;
  // A new client must show its first prompt within this time (message 142).
  int firstPromptSeconds = 120;
  // An outside-launched leaf: checks for its file, then reads of it, one
  // second apart.
  int leafFileChecks = 600;
  int leafFileReads = 60;
  // Passes of the event loops.
  int childrenPassMicroseconds = 1000000;
  int passMicroseconds = 200000;
};

extern AgentWaits agentWaits;

// Applies HERD_S_WAIT_PERCENT from the environment, when it is set.
void ReadWaitTuning();

#endif
