// The fan-out readers on their own: parse_svr_task_info_str (the own
// segment and the subtree), parse_task_env_str (TASK_ENV items per served
// task) and jobd_read_env_record (the environment records).  Input: byte 0
// the own task id (bits 0-2) and the family (bit 3 IPv6); byte 1 the job's
// task count (1 + byte % 32); byte 2 the tasks served (byte % 8); byte 3 the
// branching factor (byte % 8); the rest, split at NUL bytes: the segments
// text, the TASK_ENV text and the environment records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_jobd_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_jobd_init();
  return 0;
}

namespace {
void free_task_env() {
  for (int k = 0; k < num_tasks; k++) {
    for (int i = 0; i < task_info[k].env_count; i++) free(task_info[k].env[i]);
    free(task_info[k].env);
  }
  free(task_info);
  task_info = nullptr;
  num_tasks = 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size > 65536) return 0;
  fuzz_jobd_reset(data[0] & 7, (data[0] & 8) ? AF_INET6 : AF_INET);
  nprocs = mp_procs = 1 + data[1] % 32;
  int served = data[2] % 8;
  br_factor = data[3] % 8;
  std::vector<std::string> parts(3);
  size_t part = 0;
  for (size_t i = 4; i < size; i++) {
    if (data[i] == '\0' && part < 2)
      part++;
    else
      parts[part] += static_cast<char>(data[i]);
  }

  char *own = nullptr;
  int children = parse_svr_task_info_str(parts[0].c_str(), &own);
  if (children > br_factor && children > 0) abort();
  for (int c = 0; c < children; c++)
    if (tMap[c] < 0 || tMap[c] >= nprocs || bptr[c] == nullptr) abort();
  free(own);

  jobd_alloc_task_table(served);
  for (int k = 0; k < served; k++) task_info[k].taskid = k;
  int read = parse_task_env_str(parts[1].c_str());
  if (read != -1 && read != served) abort();
  free_task_env();

  // Environment records follow one another to the end of the text.
  std::string records = parts[2];
  char *text = static_cast<char *>(malloc(records.size() + 1));
  memcpy(text, records.c_str(), records.size() + 1);
  char *end = text + strlen(text);
  char *pos = text;
  for (int i = 0; i <= static_cast<int>(records.size()); i++) {
    char *before = pos;
    char *s = jobd_read_env_record(&pos, end);
    if (pos < text || pos > end) abort();
    if (s == nullptr) break;
    free(s);
    if (pos == before) break;
  }
  free(text);
  fuzz_jobd_reset(0, AF_INET);
  return 0;
}
