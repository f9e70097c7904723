// Message types of the shell's two links: the console link (console and
// root agent) and the agent link (parent and child agents).  A message is
// its fields in the stream encoding, closed by END_OF_LINE; the type byte
// tells the reader which fields follow, so a reader that meets a type it
// does not know cannot find the end of the message and treats the stream as
// broken.
#ifndef HERD_HEADER_H
#define HERD_HEADER_H

// Console to root; parent to child.
const char MT_COMMAND_CLIENT = ':';
const char MT_COMMAND_GROUP = 'G';
const char MT_COMMAND_HELP = 'H';
const char MT_COMMAND_ENTER = 'N';
const char MT_COMMAND_INTERRUPT = 'I';
const char MT_COMMAND_QUIT = 'Q';
// Parent to child: the clients' configuration.
const char MT_GLOBAL_CONFIG = 'C';
// Child to parent; root to console.
const char MT_CLIENT_READY = 'R';
const char MT_CLIENT_BROKEN = 'B';
const char MT_CLIENT_DATA = 'D';
const char MT_CLIENT_ERROR = 'E';
// Root to console; shares its value with MT_COMMAND_QUIT, the direction of
// the link tells them apart.
const char MT_CLIENT_QUIT = 'Q';
// Child to parent.
const char MT_CLIENT_START = 'S';
// Root to console.
const char MT_CLIENT_READYLIST = 'L';
// Console to root.
const char MT_COMMAND_ZEROREADY = 'Z';

// The number of console ids of one root agent.
const int MAX_CONSOLE_CONNECTIONS = 64;

#endif
