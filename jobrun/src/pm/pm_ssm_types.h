// Framed message types and destinations exchanged by jobrun, the jobd
// daemons and the tasks' message-passing library.
#pragma once

#include <cstdint>

// Destinations and sources (SSM_header.dest / srce).
enum : int {
  SSM_HOME_NODE = -1,     // jobrun; source of everything jobrun sends
  SSM_LOCAL_DAEMON = -2,  // a task's own daemon, on the task pipes
  SSM_BROADCAST = -5,     // all tasks
  SSM_EACH_CHILD = -99,   // never on the wire: each child daemon's task id
};

enum SSM_type : int {
  SSM_TASK_EXIT = 1,
  SSM_INITIAL_DATA = 2,
  SSM_ACK = 3,
  SSM_SIG_REQ = 4,
  SSM_IO_CMD = 5,
  SSM_EOF = 6,
  SSM_CMD_STR = 13,
  SSM_ACCOUNTING = 15,
  SSM_ERROR = 16,
  SSM_EXIT_REQ = 17,
  SSM_JOBD_EXIT = 18,
  SSM_STDIN = 19,
  SSM_STDOUT = 20,
  SSM_STDERR = 21,
  SSM_IO_CLOSED = 22,
  SSM_TASK_INIT_DATA = 23,
  SSM_PROFILE_REQ = 24,
  SSM_ATTACH_DONE = 25,
  SSM_CHILD_PID = 26,
  SSM_SIG_NOACK = 27,
  SSM_PROFILE_END = 28,
  SSM_PULSE = 34,
  SSM_ATTACH_DATA = 35,
  SSM_CONNECT = 44,
  SSM_EXT_DEBUG_STOP = 45,  // SSM_EXT_DEBUG: start the tasks stopped
  SSM_EXT_DEBUG = 46,       // SSM_EXT_DEBUG: start the tasks normally
  SSM_LIB_VERSION = 47,
  SSM_CHILD_STOPPED = 49,
  SSM_SEND_CHILD_STOPPED = 50,
  SSM_CKPT_READY = 52,
  SSM_CKPT_DONE = 54,
  SSM_RESTART_JOB_KEY = 61,
  SSM_FINALIZE_REQ = 62,
  SSM_FINALIZE_DONE = 63,
  SSM_CKPT_GO = 67,
  SSM_CKPT_HANDLERS_DONE = 68,
  SSM_RESTART_INFO = 75,
  SSM_RESTART_HANDLER_DONE = 87,
  SSM_MPI_GLOBAL_INFO = 88,
  SSM_QMSG_GLOBAL_INFO = 89,
  SSM_SEC_CONTEXT = 90,
  SSM_SEC_MECHS = 91,
  SSM_SEC_DONE = 92,
  SSM_UDP_INFO_REQUEST = 93,
  SSM_UDP_INFO = 94,
  SSM_RESEND = 95,
  SSM_MPI_GLOBAL_INFO_BIN = 96,
  SSM_QMSG_GLOBAL_INFO_BIN = 97,
  SSM_INFO_RESPONSE = 98,
  SSM_QV_INFO_REQUEST = 99,
  SSM_QV_INFO = 100,
  SSM_WTAB_INFO = 101,
  SSM_WTAB_GLOBAL_INFO = 102,
  SSM_HOST_NAME = 103,
  SSM_CKPT_REQ = 104,
  SSM_RESTART_NETINFO = 105,
  SSM_INFO_REINIT = 106,
  SSM_EXECVP_FAILED = 999,
};

// Fixed payload sizes.
constexpr int SSM_HEADER_SIZE = 12;
constexpr int SSM_ACK_PAYLOAD = 12;        // "%d\n", NUL, zero bytes
constexpr int SSM_IO_CLOSED_PAYLOAD = 7;   // "STDOUT\n" / "STDERR\n"
constexpr int SSM_IO_RELEASE_PAYLOAD = 80; // "5\n", NUL-padded
constexpr int SSM_IO_QUERY_PAYLOAD = 23;   // "13\n%d", NUL-padded
constexpr int SSM_CHILD_PID_PAYLOAD = 32;
constexpr int SSM_STDIN_MAX = 1024;
constexpr int SSM_STDOUT_MAX = 1024;
constexpr int SSM_STDERR_MAX = 8192;
constexpr int SSM_ACCOUNTING_PAYLOAD = 72; // 18 x int32, see pm_rusage_wire

// Output-command subcodes of SSM_IO_CMD.
enum : int {
  SSM_IO_SINGLE = 0,
  SSM_IO_ORDERED = 1,
  SSM_IO_UNORDERED = 2,
  SSM_IO_FLUSH = 3,
  SSM_IO_SYNC = 4,
  SSM_IO_RELEASE = 5,
  SSM_IO_STOP_ALL = 7,
  SSM_IO_QUERY = 12,
  SSM_IO_QUERY_ANSWER = 13,
};

// The resource-use record of SSM_ACCOUNTING: 18 32-bit words in host byte
// order, the same on 32-bit and 64-bit builds.
struct pm_rusage_wire {
  int32_t utime_sec, utime_usec;
  int32_t stime_sec, stime_usec;
  int32_t maxrss, ixrss, idrss, isrss;
  int32_t minflt, majflt, nswap;
  int32_t inblock, oublock;
  int32_t msgsnd, msgrcv, nsignals;
  int32_t nvcsw, nivcsw;
};
static_assert(sizeof(pm_rusage_wire) == SSM_ACCOUNTING_PAYLOAD);
