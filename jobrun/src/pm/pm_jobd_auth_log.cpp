// The daemon log after authentication: removed, or kept and handed to the
// user, in the user's log directory when MP_JOBDLOG_DIR names one.  A root
// daemon creates the file in the user's directory only through a child
// that runs with the user's credentials, and changes ownership only on a
// descriptor, so that nothing the user placed in the directory (a symbolic
// link, say) is followed with root's rights.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_jobd_jobenv.h"
#include "pm_jobd_auth.h"
#include "pm_jobd_start_block.h"

char jobd_logdir[JOBD_PATH_SIZE] = "/tmp";

void jobd_remove_log() {
  if (!jobdlog || jobd_lfp == nullptr) {
    jobdlog = 0;
    return;
  }
  setMessageDestination_noX(MSG_DEST_FILE, 1);
  setMessageDestination_noX(MSG_DEST_BUFFER, 0);
  setMessageFILE_noX(nullptr);  // closes the log stream
  jobd_lfp = nullptr;
  jobdlog = 0;
  unlink(jobd_logfile_name);
}

namespace {

bool user_in_group(gid_t gid, const char *user) {
  for (int n = 1; n <= JOBD_LOOKUP_ATTEMPTS; n++) {
    struct group *g = getgrgid(gid);
    if (g != nullptr) {
      for (char **m = g->gr_mem; m != nullptr && *m != nullptr; m++)
        if (strcmp(*m, user) == 0) return true;
      return false;
    }
    jobd_retry_pause(n);
  }
  return false;
}

bool send_fd(int sock, int fd) {
  char byte = 0;
  struct iovec iov{&byte, 1};
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } u;
  memset(&u, 0, sizeof u);
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = u.buf;
  msg.msg_controllen = sizeof u.buf;
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(sock, &msg, 0) == 1;
}

int receive_fd(int sock) {
  char byte = 0;
  struct iovec iov{&byte, 1};
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } u;
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = u.buf;
  msg.msg_controllen = sizeof u.buf;
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return -1;
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

bool copy_all(int from, int to) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += w;
    }
  }
}

// In the child: become the user, create the new log in the directory
// (a new file only, no link followed), copy the old log into it and hand
// the descriptor to the parent.
[[noreturn]] void move_as_user(int sock, int from, const char *dir, const char *name, const struct passwd *pw) {
  if (geteuid() == 0 &&
      (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0))
    _exit(1);
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) _exit(1);
  int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) _exit(1);
  if (!copy_all(from, fd) || !send_fd(sock, fd)) {
    unlinkat(dfd, name, 0);
    _exit(1);
  }
  _exit(0);
}

// The new log's descriptor, or -1 when the move failed.
int move_log(const char *dir, const char *name, const struct passwd *pw) {
  int logfd = fileno(jobd_lfp);
  struct stat mine, seen;
  int from = open(jobd_logfile_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return -1;
  if (fstat(logfd, &mine) != 0 || fstat(from, &seen) != 0 || mine.st_dev != seen.st_dev ||
      mine.st_ino != seen.st_ino) {
    close(from);
    return -1;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    close(from);
    return -1;
  }
  fflush(jobd_lfp);
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    move_as_user(sv[1], from, dir, name, pw);
  }
  close(sv[1]);
  close(from);
  int fd = pid > 0 ? receive_fd(sv[0]) : -1;
  close(sv[0]);
  int status = 0;
  if (pid > 0)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool jobd_logdir_qualifies(const char *dir, const struct passwd *pw) {
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == pw->pw_uid || (st.st_mode & S_IWOTH) || st.st_gid == pw->pw_gid) return true;
  return user_in_group(st.st_gid, pw->pw_name);
}

void jobd_place_log() {
  const char *dir = pm_job_getenv("MP_JOBDLOG_DIR");
  if (dir != nullptr && passwd_struct != nullptr) {
    snprintf(jobd_logdir, sizeof jobd_logdir, "%s", dir);
    if (!jobd_logdir_qualifies(jobd_logdir, passwd_struct)) {
      jobd_remove_log();
      return;
    }
    // /tmp/zeruv.<jobid>.<taskid> becomes <dir>/zeruv.<jobid>.<taskid>.
    const char *name = strrchr(jobd_logfile_name, '/');
    name = name ? name + 1 : jobd_logfile_name;
    char target[JOBD_PATH_SIZE];
    int len = snprintf(target, sizeof target, "%s/%s", jobd_logdir, name);
    int fd = len > 0 && len < JOBD_PATH_SIZE ? move_log(jobd_logdir, name, passwd_struct) : -1;
    FILE *moved = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (moved == nullptr) {
      if (fd >= 0) close(fd);
      jobd_log("mv of %s to %s failed, default (/tmp) used\n", jobd_logfile_name, jobd_logdir);
    } else {
      unlink(jobd_logfile_name);
      setMessageFILE_noX(moved);  // closes the old stream
      jobd_lfp = moved;
      snprintf(jobd_logfile_name, sizeof jobd_logfile_name, "%s", target);
    }
  }
  // The user gets the kept log, wherever it is now.
  if (jobdlog && jobd_lfp != nullptr && passwd_struct != nullptr)
    if (fchown(fileno(jobd_lfp), passwd_struct->pw_uid, passwd_struct->pw_gid) != 0)
      jobd_log("chown of %s failed, errno is %d\n", jobd_logfile_name, errno);
}
