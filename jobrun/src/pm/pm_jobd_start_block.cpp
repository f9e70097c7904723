// Reading the start block: the first frame from the launcher.  Only the
// frame itself is read so far; interpreting its records is not available
// yet, so the daemon reports that and ends.
#include <cstdlib>

#include "pm_jobd.h"

void jobd_read_start_block() {
  free(SSM_read_buf);
  SSM_read_buf = nullptr;
  int rc = pm_SSM_read(0, &SSM_read_buf, &SSM_byte, &SSM_type, &SSM_srce, &SSM_dest);
  if (rc != 0 || SSM_type != SSM_INITIAL_DATA) {
    jobd_log("jobd: error reading initial data, SSM_type is %d, rc from SSM read is %d\n", SSM_type, rc);
    jobd_exit(1);
  }
  my_taskid = SSM_dest;
  jobd_log("The taskid of this task is %d\n", my_taskid);
  jobd_send_error_text(my_taskid, "ERROR: jobd: reading the start block is not available yet");
  jobd_exit(1);
}
