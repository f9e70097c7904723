// The I/O node file (MP_IONODEFILE): the hosts that do the job's I/O, turned
// into the I/O task list that task 0 receives as MP_IOTASKLIST.
#pragma once

// One host read from the file: its address (IPv4 in the first 4 bytes).
struct ionode_rec {
  unsigned char addr[16];
};

// The I/O task list: "count:t:t..." (heap), none until the file was read.
extern char *io_task_list;

// Reads the file named by MP_IONODEFILE against the sorted master table of
// ntasks entries.  Returns 0 with the list text in *list (heap), or -1 after
// a message.
int parse_ionode_file(int ntasks, char **list);

// Resolvers of one host name into a record: IPv4 gives 1 or -1, IPv6 gives
// 0 or the non-zero lookup result.
int pm_gethostbyname_4(const char *name, ionode_rec *rec);
int pm_gethostbyname_6(const char *name, ionode_rec *rec);

// Orders (-1, 0, 1) and equality (1 equal, else 0) of records.
int qv_compare_in4(const void *a, const void *b);
int qv_compare_in6(const void *a, const void *b);
int cmp_addr_in4(const void *a, const void *b);
int cmp_addr_in6(const void *a, const void *b);
