// The table of built-in message texts (number, text with its identifier).
#ifndef HERD_MESSAGE_TEXTS_H
#define HERD_MESSAGE_TEXTS_H

struct MessageText {
  int number;
  const char* text;
};

extern const MessageText message_texts[];
extern const int message_text_count;

#endif
