// pm_start_block: writes a start block on standard output, with the
// records in the launcher's order and the user name and group id
// enciphered as the launcher does, followed by one TASKS record, an
// optional TASK_ENV line and the terminating NUL.
//
//   pm_start_block -u USER [-U UID] [-G GID] [-g GROUP] [-H HOMENAME]
//                  [-n NPROCS] [-j JOBID] [-l JOBDLOG] [-N NEWJOB] [-m MASTERS]
//                  [-d PWD] [-s] [-e NAME=VALUE]... [-t TASKS] [-E TASK_ENV] [-i COUNT]
//
//   -u  the user name put into USERNAME; -U, -G, -g default to its entry
//   -H  HOMENAME (default node1), also the cipher's key text
//   -s  writes SECONHOME 1 (the launcher uses the cluster security method)
//   -e  an environment record (the ENVC records are only these)
//   -t  the TASKS value (default 1!1:0)
//   -i  writes IB_INSTANCES with this count (queue-pair records)
//   -E  the TASK_ENV value (default: one item A=1 per task of a one-level
//       TASKS value; "-" writes no TASK_ENV line)
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_b2b.h"

[[noreturn]] static void usage() {
  fprintf(stderr,
          "usage: pm_start_block -u USER [-U UID] [-G GID] [-g GROUP] [-H HOMENAME] [-n NPROCS] [-j JOBID]\n"
          "                      [-l JOBDLOG] [-N NEWJOB] [-m MASTERS] [-d PWD] [-s] [-e NAME=VALUE]...\n"
          "                      [-t TASKS] [-E TASK_ENV] [-i COUNT]\n");
  exit(2);
}

// One item per task of a one-level list "1!count:id:id".
static std::string default_task_env(const std::string &tasks) {
  if (tasks.rfind("1!", 0) != 0) return "";
  std::string out = "TASK_ENV ";
  size_t pos = tasks.find(':');
  while (pos != std::string::npos) {
    size_t next = tasks.find(':', pos + 1);
    out += tasks.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1) + ":1 A=1 ";
    pos = next;
  }
  return out;
}

int main(int argc, char **argv) {
  const char *user = nullptr, *group = nullptr, *home = "node1", *dir = "/tmp", *task_env = nullptr;
  long uid = -1, gid = -1;
  int nprocs = 1, jobid = 1, jobdlog = 0, newjob = 0, masters = 1, seconhome = 0, ib = -1;
  std::string tasks = "1!1:0";
  std::vector<std::string> envs;
  int opt;
  while ((opt = getopt(argc, argv, "u:U:G:g:H:n:j:l:N:m:d:se:t:E:i:")) != -1) {
    switch (opt) {
      case 'u': user = optarg; break;
      case 'U': uid = atol(optarg); break;
      case 'G': gid = atol(optarg); break;
      case 'g': group = optarg; break;
      case 'H': home = optarg; break;
      case 'n': nprocs = atoi(optarg); break;
      case 'j': jobid = atoi(optarg); break;
      case 'l': jobdlog = atoi(optarg); break;
      case 'N': newjob = atoi(optarg); break;
      case 'm': masters = atoi(optarg); break;
      case 'd': dir = optarg; break;
      case 's': seconhome = 1; break;
      case 'e': envs.push_back(optarg); break;
      case 't': tasks = optarg; break;
      case 'E': task_env = optarg; break;
      case 'i': ib = atoi(optarg); break;
      default: usage();
    }
  }
  if (user == nullptr) usage();
  struct passwd *pw = getpwnam(user);
  if (uid < 0) uid = pw ? static_cast<long>(pw->pw_uid) : 0;
  if (gid < 0) gid = pw ? static_cast<long>(pw->pw_gid) : 0;
  std::string gname = group ? group : "";
  if (group == nullptr) {
    struct group *g = getgrgid(static_cast<gid_t>(gid));
    gname = g ? g->gr_name : "nogroup";
  }

  std::string name(user);
  pmb2b(name.data(), home, static_cast<uint32_t>(uid), PM_B2B_ENCIPHER, static_cast<int>(name.size()));
  std::string hex;
  char b[16];
  for (unsigned char c : name) {
    snprintf(b, sizeof b, "%02X", c);
    hex += b;
  }
  uint32_t g32 = static_cast<uint32_t>(gid);
  pmb2b(&g32, home, static_cast<uint32_t>(uid), PM_B2B_ENCIPHER, 4);

  printf("HOMENAME %s\nUSERID %ld\nUSERNAME %s\nGROUPID %X\nGROUPNAME %s\nPWD %s\nPRIORITY 0\n", home, uid,
         hex.c_str(), g32, gname.c_str(), dir);
  printf("NPROCS %d\nJOBDLOG %d\nNEWJOB %d\nUSER_SPACE 0\nLIBPATH /usr/lib\nLD_LIBRARY_PATH _EMPTY_PATH_\n", nprocs,
         jobdlog, newjob);
  printf("VERSION 5100\nJOBID %d\n", jobid);
  if (seconhome) printf("SECONHOME 1\n");
  printf("ENVC %d\n", static_cast<int>(envs.size()));
  for (const std::string &e : envs) printf("%d %s\n", static_cast<int>(e.size()) + 1, e.c_str());
  if (ib >= 0) printf("IB_INSTANCES %d\n", ib);
  printf("MASTERS %d\nTASKS %s\n", masters, tasks.c_str());
  std::string te = task_env ? std::string(task_env) : default_task_env(tasks);
  if (te != "-" && !te.empty()) printf("%s%s\n", task_env ? "TASK_ENV " : "", te.c_str());
  fputc('\0', stdout);
  return 0;
}
