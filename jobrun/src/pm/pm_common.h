// Framed messages (SSM): a 12-byte header in host byte order followed by a
// payload, on the sockets between jobrun and the daemons and on the pipes
// between a daemon and its tasks.
#pragma once

#include <cstdint>

#include "pm_ssm_types.h"
#include "sayMessage.h"
#include "x_compat_linux.h"

// The catalog handle of the program (jobrun or jobd).
extern CatalogHandle *jobrun_cat;

struct SSM_header {
  int32_t length;  // 12 + payload length
  int16_t type;
  int16_t srce;
  int16_t dest;
  uint8_t pad[2];  // written as zero
};

struct SSM_saved {
  char *data;
  int len;
  int type;
  int srce;
  int dest;
};

extern pm_lock_t pm_SSM_read_lock;

// Framing routines return 0 for success, -1 at end of file, 1 for a read
// error, 2 when a buffer cannot be allocated, else the errno of a write.
int pm_SSM_write(int fd, const void *data, int len, int type, int srce, int dest);
int pm_SSM_read(int fd, char **data, int *len, int *type, int *srce, int *dest);
int pm_recvSSM_buf(int fd, void *buf, int n, int *got);
int pm_SSM_read_header(int fd, int *len, int *type, int *srce, int *dest);
int pm_SSM_read_data(int fd, char **data, int len);
int pm_SSM_write_header(int fd, int len, int type, int srce, int dest);
int move_bytes(int out_fd, int len, int in_fd, char *buf);
int pm_SSM_move(int out_fd, int in_fd, int len, int keep, char **copy);
SSM_saved *pm_SSM_save(const void *data, int len, int type, int srce, int dest);
int saySSMMessage(int srce, int level, const char *text);

// Encodes / decodes a header (host byte order, pad bytes zero).
void pm_SSM_pack_header(unsigned char out[SSM_HEADER_SIZE], int len, int type, int srce, int dest);
void pm_SSM_unpack_header(const unsigned char in[SSM_HEADER_SIZE], int *length, int *type, int *srce,
                          int *dest);

// Writes all n bytes, completing partial and interrupted writes.  Returns 0,
// or the errno of the failed write.
int pm_write_all(int fd, const void *buf, int n);

// The MP_INFOLEVEL setting that saySSMMessage consults.
extern int mp_infolevel;
