// The daemon's globals and the order of its start-up.
#include "pm_jobd.h"

int my_taskid = 0;
char myname[JOBD_NAME_SIZE];
char savemyname[JOBD_NAME_SIZE];
int mp_sync_QP = 1;
char *savejobdlibpath = nullptr;
char revive_ckx_port[16];
int jobdlog = 0;
FILE *jobd_lfp = nullptr;
char jobd_logfile_name[JOBD_PATH_SIZE];
const char *jobd_version = "@(#) 2003/06/11 13:19:38";
int send_msg_736 = 0;
int log_name_taken = 0;
int enable_msg_736 = 0;
int parent_msg = 0;
int is_mpcc = 0;
char msgbuf[JOBD_MSGBUF_SIZE];
char **jobd_argv = nullptr;

char *SSM_read_buf = nullptr;
int SSM_byte = 0, SSM_type = 0, SSM_srce = 0, SSM_dest = 0;

// jobd is started with one accepted TCP connection on descriptors 0, 1 and 2
// and reads no arguments.
int pm_jobd_main(int, char **argv, char **) {
  jobd_argv = argv;
  jobd_startup_environment();
  jobd_startup_log();
  jobd_startup_messages();
  jobd_startup_connection();
  jobd_read_start_block();
  jobd_exit(0);
}
