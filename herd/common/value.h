// A value of one of four kinds, without a tag: parsed command-line values
// and the result of the last checked system call.
#ifndef HERD_VALUE_H
#define HERD_VALUE_H

#include <cstdio>

class Value {
 public:
  Value() { value.integer = 0; }
  Value(FILE* v) { value.pointer = v; }
  Value(const char* v) { value.string = v; }
  Value(int v) { value.integer = v; }
  Value(bool v) { value.boolean = v; }

  operator FILE*() const { return value.pointer; }
  operator const char*() const { return value.string; }
  operator int() const { return value.integer; }
  operator bool() const { return value.boolean; }

  Value& operator=(FILE* v) { value.pointer = v; return *this; }
  Value& operator=(const char* v) { value.string = v; return *this; }
  Value& operator=(int v) { value.integer = v; return *this; }
  Value& operator=(bool v) { value.boolean = v; return *this; }

 private:
  union {
    FILE* pointer;
    const char* string;
    int integer;
    bool boolean;
  } value;
};

#endif
