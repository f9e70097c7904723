// Every fixed wait and limit of the shell's programs, in one place.  The
// setting HERD_S_WAIT_PERCENT (1 to 100), read once at start-up by
// ReadWaitTuning, shortens the long waits to that share (at least one unit
// each); the tests use it.
#pragma once

#include <chrono>
#include <thread>

// The library's own waits.
struct Waits {
  // Between two connection attempts to a peer that refused or is not there.
  int connectRetryMicroseconds = 1000000;
};

// The agent's waits and limits.
struct AgentWaits {
  // Connection attempts to the parent, one second apart (message 130).
  int connectAttempts = 60;
  // A child's handshake must have arrived this long after its connection.
  int handshakeSeconds = 10;
  // Handshakes under way at once; a connection beyond them ends the
  // oldest, so that a flood of connections cannot use up the descriptors.
  int pendingHandshakes = 256;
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
  // A client's line that stops without a newline anywhere but at its
  // prompt is complete after this wait.  Not shortened by the tuning setting: a shorter wait would cut
  // lines that a client writes in pieces.
  int lineWaitMicroseconds = 500000;
  // The root's reports of a running command to the consoles, at most once
  // in this time.
  int dumpMicroseconds = 1000000;
};

// The console's waits and limits.
struct ConsoleWaits {
  // Attempts, one second apart, to reach the root agent's socket (130).
  int connectAttempts = 30;
  // The root agent's handshake reply must arrive within this time.
  int handshakeMilliseconds = 10000;
  // One wait of the message thread for frames.
  int listenMicroseconds = 20000;
};

inline Waits waits;
extern AgentWaits agentWaits;
extern ConsoleWaits consoleWaits;

// Applies HERD_S_WAIT_PERCENT from the environment, when it is set.
void ReadWaitTuning();

inline void wait_microseconds(int us) {
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}
