// The network-services library as the daemon calls it: its seven entry
// points and the layouts of the records that pass between the two.  The
// records are byte layouts, read and written byte-wise through the helpers
// below, so that a 32-bit and a 64-bit program agree on every offset.  The
// test library of tests/fakes/fabricd is built from this header as well.
#pragma once

#include <cstdint>
#include <cstring>

// Every entry point returns 0 for success; this result means "busy, ask again".
constexpr int FABRICD_TRY_AGAIN = 22;

// Open flags: always FABRICD_OPEN_BASE, plus the flag of the device type.
constexpr int FABRICD_OPEN_BASE = 256;
constexpr int FABRICD_OPEN_VRAX = 0x80000;
constexpr int FABRICD_OPEN_ZEFA = 0x40000;

// ---- window information record (48 bytes, filled by the reservation) ----------
// node number: int32 at 0; device name: NUL-terminated text in bytes 8-39;
// network id: int64 at 40.  Bytes 4-7 are the library's own.
constexpr int FABRICD_WININFO_SIZE = 48;
constexpr int FABRICD_WININFO_NODE = 0;
constexpr int FABRICD_WININFO_DEVICE = 8;
constexpr int FABRICD_WININFO_DEVICE_SIZE = 32;
constexpr int FABRICD_WININFO_NETID = 40;

// ---- window table (one per window slot, loaded into the adapter) ------------------
// Header of 24 bytes: task count u16 at 0, job key u16 at 2, user id u32 at 4,
// network id u64 at 8, the daemon's pid u32 at 16, zero at 20.  Then one
// entry of 112 bytes per task of the job: task id u16 at 0, window u16 at 2,
// node number u32 at 4, device name NUL-terminated from byte 8.
constexpr int FABRICD_WTAB_HEADER_SIZE = 24;
constexpr int FABRICD_WTAB_ENTRY_SIZE = 112;
constexpr int FABRICD_WTAB_ENTRY_DEVICE = 8;
// The longest device name an entry holds (its NUL included in the entry).
constexpr int FABRICD_WTAB_DEVICE_MAX = FABRICD_WTAB_ENTRY_SIZE - FABRICD_WTAB_ENTRY_DEVICE - 1;
inline int fabricd_wtab_bytes(int ntasks) { return ntasks * FABRICD_WTAB_ENTRY_SIZE + FABRICD_WTAB_HEADER_SIZE; }

// ---- network pair record (276 bytes, filled by the pair information call) --------
// task id u16 at 0, number of pairs u16 at 2 (at most 8), then 8 pairs of 34
// bytes: window u16, device name of 32 bytes (NUL-terminated).
constexpr int FABRICD_PAIR_RECORD_SIZE = 276;
constexpr int FABRICD_PAIR_MAX = 8;
constexpr int FABRICD_PAIR_SIZE = 34;
constexpr int FABRICD_PAIR_FIRST = 4;
constexpr int FABRICD_PAIR_DEVICE_SIZE = 32;

// The device type text of fabricd_api_get_devtype: a 10-byte buffer.
constexpr int FABRICD_DEVTYPE_SIZE = 10;

// ---- byte-wise access in host byte order -------------------------------------------
template <typename T>
inline T fabricd_get(const void *base, int offset) {
  T v;
  memcpy(&v, static_cast<const unsigned char *>(base) + offset, sizeof v);
  return v;
}
template <typename T>
inline void fabricd_put(void *base, int offset, T v) {
  memcpy(static_cast<unsigned char *>(base) + offset, &v, sizeof v);
}

// ---- the entry points ------------------------------------------------------------
extern "C" {
typedef int fabricd_open_fn(int *handle, int flags);
typedef int fabricd_get_adapter_type_fn(const char *device_type, unsigned short *adapter_type);
typedef int fabricd_get_devtype_fn(unsigned short adapter_type, char *device_type /* 10 bytes */);
// Reserves windows_per_task windows for each of ntasks tasks and fills the
// information record and the list (windows_per_task x ntasks entries, the
// window of slot s for task index i at s x ntasks + i).
typedef int fabricd_reserve_any_window_fn(int handle, unsigned short adapter_type, int uid, unsigned short job_key,
                                          unsigned short ntasks, unsigned char windows_per_task, void *wininfo,
                                          unsigned short *windows);
// Loads one window table (its length follows from the task count of its header).
typedef int fabricd_load_wtab_fn(int handle, const char *device, unsigned short adapter_type, int, int,
                                 void *table);
typedef int fabricd_close_fn(int handle);
// Fills one pair record per task of the list (ntasks task ids).
typedef int fabricd_get_pair_info_fn(int handle, unsigned short job_key, int ntasks, const unsigned short *tasks,
                                     void *pairs);
}
