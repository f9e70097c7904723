// Description of failed system calls.
#include "syscall_check.h"

#include <cerrno>
#include <mutex>

#include "message.h"

thread_local Value _syscall_rc(0);
AsciiBuffer _syscall;

namespace {
// The failed-call text is composed in one shared buffer: one thread at a time.
std::mutex syscall_text_lock;
}  // namespace

// A null text prints as "(null)", and the cast to void* picks the buffer's pointer overload, which
// has no const form.
void SyscallArg::AppendTo(AsciiBuffer& out) const {
  switch (kind) {
    case INTEGER: out << integer; break;
    case TEXT: out << (text != nullptr ? text : "(null)"); break;
    case POINTER: out << const_cast<void*>(pointer); break;
  }
}

int syscall_check(int rc, bool ok, const char* name, std::initializer_list<SyscallArg> args,
                  const char* condition) {
  // Stored before the test, so the result of a failing call is recorded as well.
  _syscall_rc = rc;
  if (!ok) syscall_failed(rc, name, args, condition);
  return rc;
}

FILE* syscall_check(FILE* rc, bool ok, const char* name, std::initializer_list<SyscallArg> args,
                    const char* condition) {
  _syscall_rc = rc;
  if (!ok) syscall_failed(0, name, args, condition);
  return rc;
}

void syscall_failed(int rc, const char* name, std::initializer_list<SyscallArg> args,
                    const char* condition) {
  // Composing the text may itself change errno, so it is put back before the error is raised.
  int saved = errno;
  std::string text;
  {
    std::lock_guard<std::mutex> hold(syscall_text_lock);
    _syscall.Flush();
    _syscall << name << "(";
    const char* separator = "";
    for (const SyscallArg& a : args) {
      _syscall << separator;
      a.AppendTo(_syscall);
      separator = ", ";
    }
    _syscall << ")=" << rc << ", expected rc " << condition;
    // Copied while the lock is held, because another thread may refill _syscall once it is
    // released. A typical text is "fcntl(5, 3)=-1, expected rc != -1".
    text = _syscall.GetBuffer();
  }
  errno = saved;
  Error(200, text.c_str());
  // Reached only if Error returned, which would be undefined behaviour.
  __builtin_unreachable();
}
