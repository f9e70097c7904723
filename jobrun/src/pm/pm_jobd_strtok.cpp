// The daemon's tokenizer.  Unlike strtok it keeps empty tokens between
// adjacent delimiters, so that a line beginning with a separator has an
// empty first field.
#include <cstring>

#include "pm_jobd.h"

static char *jobdstrtok_pos = nullptr;

char *jobdstrtok(char *text, const char *delimiters) {
  if (text != nullptr) jobdstrtok_pos = text;
  if (jobdstrtok_pos == nullptr || *jobdstrtok_pos == '\0') {
    jobdstrtok_pos = nullptr;
    return nullptr;
  }
  char *token = jobdstrtok_pos;
  char *end = token + strcspn(token, delimiters);
  if (*end == '\0') {
    jobdstrtok_pos = end;
  } else {
    *end = '\0';
    jobdstrtok_pos = end + 1;
  }
  return token;
}
