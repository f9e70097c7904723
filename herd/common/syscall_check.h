// The check of a system call's result: a result that breaks the call's
// condition is described as "name(arguments)=result, expected rc condition"
// and raised as message 200.
#ifndef HERD_SYSCALL_CHECK_H
#define HERD_SYSCALL_CHECK_H

#include <cstdio>
#include <initializer_list>
#include <string>

#include "stream.h"
#include "value.h"

// The result of the last checked system call of this thread.
extern thread_local Value _syscall_rc;
// The text of the last failed system call (guarded by syscall_text_lock).
extern AsciiBuffer _syscall;

// One argument of a described call: integers print in decimal, texts as
// they are, pointers as "0x%p" (pass a buffer as void* so that it prints
// as a pointer, not as text).
class SyscallArg {
 public:
  SyscallArg(int v) : kind(INTEGER), integer(v) {}
  SyscallArg(unsigned v) : kind(INTEGER), integer(static_cast<int>(v)) {}
  SyscallArg(long v) : kind(INTEGER), integer(static_cast<int>(v)) {}
  SyscallArg(unsigned long v) : kind(INTEGER), integer(static_cast<int>(v)) {}
  SyscallArg(const char* v) : kind(TEXT), text(v) {}
  SyscallArg(const std::string& v) : kind(TEXT), text(v.c_str()) {}
  SyscallArg(const void* v) : kind(POINTER), pointer(v) {}

  void AppendTo(AsciiBuffer& out) const;

 private:
  enum Kind { INTEGER, TEXT, POINTER } kind;
  union {
    int integer;
    const char* text;
    const void* pointer;
  };
};

// Stores rc in _syscall_rc; when `ok` is false raises Error(200) with the
// call's text, keeping the errno that the call left.  Returns rc otherwise.
//   int n = epoll_wait(fd, ev, 256, ms);
//   syscall_check(n, n != -1 || errno == EINTR, "epoll_wait", {fd, ev, 256, ms},
//                 "!=-1 || errno==EINTR");
int syscall_check(int rc, bool ok, const char* name, std::initializer_list<SyscallArg> args,
                  const char* condition);

// The same for calls that return a stream (popen): a failure shows as 0.
FILE* syscall_check(FILE* rc, bool ok, const char* name, std::initializer_list<SyscallArg> args,
                    const char* condition);

// Raises Error(200) for a failed call; rc is the result as it is shown.
[[noreturn]] void syscall_failed(int rc, const char* name, std::initializer_list<SyscallArg> args,
                                 const char* condition);

#endif
