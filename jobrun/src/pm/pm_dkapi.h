/* The batch scheduler's API library as jobrun and jobd call it: the C types
 * of its entry points, the order of the entry-point table, and the numbers
 * of the data items and results the programs rely on.  The scheduler
 * library of the tests is built against this header, so both sides agree by
 * construction.  Objects are opaque pointers, never kept in an int. */
#ifndef PM_DKAPI_H
#define PM_DKAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every versioned call passes this interface level first. */
#define DK_API_LEVEL 340
/* dk_fetch(NULL, DK_FETCH_QUERY, NULL) must answer DK_FETCH_ANSWER. */
#define DK_FETCH_QUERY 2600
#define DK_FETCH_ANSWER (-2)
/* dk_parse_string / dk_parse_file flags argument. */
#define DK_PARSE_FLAGS 9

typedef void *dk_obj;        /* any scheduler object */
typedef struct dk_error_rec *dk_err; /* error object a call may hand back */

/* What jobd passes to dk_spawn_connect_ext. */
struct dk_spawn_param {
  char *step_id;
  char *host;
  char *program;
};

typedef int (*dk_fetch_fn)(void *, int, void *);
typedef const char *(*dk_version_fn)(void);
typedef int (*dk_init_job_fn)(dk_obj *mgmt);
typedef int (*dk_get_job_fn)(dk_obj mgmt, dk_obj *job);
/* result points to an int, an int64_t, a char * or a dk_obj by data item. */
typedef int (*dk_get_data_fn)(dk_obj obj, int item, void *result);
/* value points to an int for numeric data items, is the text for texts
 * and the FILE * for the error stream. */
typedef int (*dk_set_data_fn)(dk_obj obj, int item, const void *value);
typedef int (*dk_parse_string_fn)(dk_obj mgmt, const char *text, dk_obj *job, int flags, void *unused, dk_err *error);
typedef int (*dk_parse_file_fn)(dk_obj mgmt, const char *path, dk_obj *job, int flags, void *unused, dk_err *error);
typedef int (*dk_parse_verify_fn)(dk_obj mgmt, dk_obj job, dk_err *error);
typedef int (*dk_request_fn)(dk_obj mgmt, dk_obj job);
typedef int (*dk_event_fn)(dk_obj mgmt, int timeout, dk_obj *job, int word);
typedef dk_obj (*dk_query_fn)(int kind);
typedef int (*dk_set_request_fn)(dk_obj query, int kind, void *a, void *b);
typedef dk_obj (*dk_get_objs_fn)(dk_obj query, int kind, void *unused, int *count, dk_err *error);
typedef int (*dk_free_objs_fn)(dk_obj query);
typedef int (*dk_deallocate_fn)(dk_obj query);
typedef int (*dk_spawn_fn)(int level, dk_obj mgmt, dk_obj step, dk_obj machine, const char *program, dk_err *error);
typedef int (*dk_spawn_connect_fn)(int level, dk_obj mgmt, dk_obj step, dk_obj machine, const char *program,
                                   dk_err *error);
typedef int (*dk_spawn_connect_ext_fn)(int level, dk_obj mgmt, struct dk_spawn_param *param, dk_err *error);
typedef int (*dk_spawn_task_fn)(int level, dk_obj mgmt, dk_obj step, dk_obj machine, const char *program,
                                dk_err *error);
typedef int (*dk_spawn_io_fn)(int level, int fd, dk_obj mgmt, dk_err *error);
typedef int (*dk_close_fn)(dk_obj mgmt);
typedef int (*dk_deallocate_job_fn)(dk_obj mgmt);
typedef int (*dk_set_job_info_fn)(int level, dk_obj mgmt, const char *path, dk_obj job, dk_err *error);
typedef int (*dk_get_job_info_fn)(int level, dk_obj mgmt, const char *path, dk_obj *job, dk_err *error);
typedef int (*dk_task_inst_pid_update_fn)(int *pids, int count);

/* Slots of the entry-point table, in order (slot 7 is empty). */
enum dk_slot {
  DK_FETCH = 0, DK_VERSION, DK_INIT_JOB, DK_GET_JOB, DK_GET_DATA, DK_SET_DATA, DK_PARSE_STRING, DK_SLOT_EMPTY,
  DK_PARSE_FILE, DK_PARSE_VERIFY, DK_REQUEST, DK_EVENT, DK_QUERY, DK_SET_REQUEST, DK_GET_OBJS, DK_FREE_OBJS,
  DK_DEALLOCATE, DK_SPAWN, DK_SPAWN_CONNECT, DK_SPAWN_CONNECT_EXT, DK_SPAWN_TASK, DK_SPAWN_WRITE, DK_SPAWN_READ,
  DK_CLOSE, DK_DEALLOCATE_JOB, DK_SET_JOB_INFO, DK_GET_JOB_INFO, DK_TASK_INST_PID_UPDATE, DK_SLOTS
};

/* Data items of the job management object. */
enum {
  DK_MGMT_CLASS = 0,         /* text */
  DK_MGMT_ACCOUNT = 2,       /* text */
  DK_MGMT_USE_POOLS = 3,     /* int: 1 pools, 2 hosts */
  DK_MGMT_ERROR_STREAM = 4,  /* FILE * */
  DK_MGMT_ERROR_MSGS = 5,    /* int */
  DK_JOB_FIRST_STEP = 200    /* object: the job's first step */
};

/* Data items of a step. */
enum {
  DK_STEP_SWITCH_TABLE = 406,   /* object, none without one */
  DK_STEP_TASK_INSTANCES = 409, /* int */
  DK_STEP_HOST_NAME = 418,      /* text (set) */
  DK_STEP_ID = 419,             /* text */
  DK_STEP_NO_RETRY = 422,       /* int (set) */
  DK_STEP_CLASS = 424,          /* text */
  DK_STEP_REASON = 425,         /* text: why the step did not run */
  DK_STEP_STATE = 434,          /* int */
  DK_STEP_CHECKPOINT = 521,     /* int */
  DK_STEP_536 = 536,            /* int, read and not used */
  DK_STEP_BULK_XFER = 537,      /* int */
  DK_STEP_RCXT_BLOCKS = 538,    /* int */
  DK_STEP_RSET_NAME = 545,      /* text */
  DK_STEP_CKPT_JOBID = 565,     /* int */
  DK_STEP_CKPT_HOME_VADDR = 567,/* text */
  DK_STEP_CKPT_NETMASK = 570,   /* text */
  DK_STEP_CKPT_PHYSNET = 572,   /* text */
  DK_STEP_CKPT_DIR = 573,       /* text */
  DK_STEP_NODE_COUNT = 400,     /* int */
  DK_STEP_FIRST_NODE = 401,     /* object */
  DK_STEP_NEXT_NODE = 402,      /* object */
  DK_SWITCH_JOB_KEY = 1200      /* int */
};

/* Step states. */
enum { DK_STATE_RUNNING = 3, DK_STATE_IDLE = 13 };

/* Data items of a node, a task, a task instance, an adapter usage. */
enum {
  DK_NODE_TASK_COUNT = 1000, DK_NODE_FIRST_TASK = 1001, DK_NODE_NEXT_TASK = 1002,
  DK_TASK_INSTANCE_COUNT = 1400, DK_TASK_FIRST_INSTANCE = 1401, DK_TASK_NEXT_INSTANCE = 1402,
  DK_INST_ADAPTER_COUNT = 1600, DK_INST_FIRST_ADAPTER = 1601, DK_INST_NEXT_ADAPTER = 1602,
  DK_INST_FIRST_USAGE = 1603, DK_INST_NEXT_USAGE = 1604,
  DK_INST_MACHINE_NAME = 1605,  /* text */
  DK_INST_TASK_NUMBER = 1606,   /* int */
  DK_INST_ADDRESS = 1607,       /* text */
  DK_INST_MACHINE = 1608,       /* object */
  DK_INST_VADDR = 1610,         /* text */
  DK_USAGE_PROTOCOL = 1803,     /* text: "mpi", "qmsg" */
  DK_USAGE_MODE = 1804,         /* text: "ip" or "us" */
  DK_USAGE_ADDRESS = 1805,      /* text */
  DK_USAGE_WINDOW = 1806,       /* int */
  DK_USAGE_RCXT_BLOCKS = 1828,  /* int */
  DK_USAGE_NETWORK_ID = 1832,   /* int64_t */
  DK_USAGE_DEVICE = 1833,       /* text */
  DK_USAGE_DEVICE_TYPE = 1834   /* int */
};

/* Results told apart. */
enum {
  DK_PREEMPTED = -13,
  DK_NOT_COMPATIBLE = -8,
  DK_CLOSE_NOT_RUN = -6
};

#ifdef __cplusplus
}
#endif

#endif
