// The tables of the console's command language: commands, help topics,
// colours and toggles.
#ifndef HERD_CCOMMAND_H
#define HERD_CCOMMAND_H

struct Topic {
  const char* name;
  int id;      // the command's number; -1 for a help topic
  int brief;   // message number of the one-line description
  int detail;  // message number of the full help
};

struct Color {
  const char* name;
  const char* sequence;  // what follows the escape character
};

extern const Topic cmdList[];
extern const int numCmds;
extern const Topic topicList[];
extern const int numTopics;
extern const Color colorList[];
extern const int numColors;
extern const char* const toggleList[];
extern const int numToggles;

#endif
