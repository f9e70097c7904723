// Every fixed wait and limit of the console, in one place.  The setting
// HERD_S_WAIT_PERCENT (1 to 100), read once at start-up, shortens the
// connection attempts to that share, at least one; the tests use it.
#ifndef HERD_CONSOLE_WAITS_H
#define HERD_CONSOLE_WAITS_H

struct ConsoleWaits {
  // Attempts, one second apart, to reach the root agent's socket (130).
  int connectAttempts = 30;
  // The root agent's handshake reply must arrive within this time.
  int handshakeMilliseconds = 10000;
  // One wait of the message thread for frames.
  int listenMicroseconds = 20000;
  // After a finished command, the pause that lets its last output print
  // before the prompt.
  int promptPauseMilliseconds = 500;
};

extern ConsoleWaits consoleWaits;

// Applies HERD_S_WAIT_PERCENT from the environment, when it is set.
void ReadConsoleWaitTuning();

#endif
