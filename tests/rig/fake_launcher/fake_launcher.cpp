// pm_fake_launcher: plays the launcher's side of one daemon connection for
// tests.  It connects, optionally sends a start block, then runs its steps;
// every frame it receives is printed on standard output as one line
//   TYPE SRCE DEST LEN PAYLOAD
// with the payload escaped (\n \t \\ \0 and \xHH for other bytes), and the
// end of the connection as the line "EOF".
//
//   pm_fake_launcher [-h HOST] -p PORT|SERVICE [-l LOCALADDR] [-b STARTBLOCK]
//                    [-d DEST] [-t SECONDS] [-f SCRIPT] [STEP...]
//
//   -h  host to connect to (default 127.0.0.1)
//   -p  port number or TCP service name
//   -l  local address to connect from (for host-based checks)
//   -b  file whose contents are sent first as the start block (type 2,
//       source -1, destination DEST)
//   -d  destination of the start block: the daemon's task id (default 0)
//   -t  time limit of every wait, in seconds (default 30)
//   -f  file of steps, one per line ("#" starts a comment line)
//
// Steps (fields separated by ":"; the payload is the rest of the step and
// takes the escapes above):
//   send:TYPE:DEST:PAYLOAD      send a frame with source -1
//   sendfile:TYPE:DEST:PATH     send a frame whose payload is the file
//   read                        read and print one frame
//   expect:TYPE                 read and print frames up to one of TYPE
//   eof                         read and print frames up to the end
//   sleep:MILLISECONDS          pause
//   shutdown                    end the sending side of the connection
//   close                       close the connection
//   sec:HOST[:SAVE]             the launcher's side of the cluster security
//                               exchange for the daemon host HOST, with the
//                               libraries at their fixed paths; SAVE keeps
//                               the credential sent (for replays).  A
//                               library failure prints "SECFAIL CALL RC
//                               TEXT" and exits with 4
//
// Exit status: 0 when every step succeeded, 1 for a connection or file
// error, 2 for a usage error, 3 when an expected frame or the end did not
// come (end of connection or time limit), 4 when the security library
// refused.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_contact_security.h"

static int conn = -1;
static int wait_ms = 30000;
static bool at_end = false;

[[noreturn]] static void usage() {
  fprintf(stderr,
          "usage: pm_fake_launcher [-h HOST] -p PORT|SERVICE [-l LOCALADDR] [-b STARTBLOCK]\n"
          "                        [-d DEST] [-t SECONDS] [-f SCRIPT] [STEP...]\n");
  exit(2);
}

static std::string unescape(const char *s) {
  std::string out;
  for (; *s; s++) {
    if (*s != '\\' || s[1] == '\0') {
      out += *s;
      continue;
    }
    s++;
    switch (*s) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'x':
        if (s[1] && s[2]) {
          char hex[3] = {s[1], s[2], 0};
          out += static_cast<char>(strtol(hex, nullptr, 16));
          s += 2;
        }
        break;
      default: out += *s;
    }
  }
  return out;
}

static void print_frame(int type, int srce, int dest, const char *data, int len) {
  printf("%d %d %d %d ", type, srce, dest, len);
  for (int i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\n') fputs("\\n", stdout);
    else if (c == '\t') fputs("\\t", stdout);
    else if (c == '\\') fputs("\\\\", stdout);
    else if (c == 0) fputs("\\0", stdout);
    else if (c < 32 || c > 126) printf("\\x%02x", c);
    else putchar(c);
  }
  putchar('\n');
  fflush(stdout);
}

static long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads and prints one frame.  Returns its type, -1 at the end of the
// connection and -2 when the time limit passed first.
static int read_one(long long deadline) {
  if (at_end || conn < 0) return -1;
  long long left = deadline - now_ms();
  if (left < 0) left = 0;
  struct pollfd p = {conn, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, static_cast<int>(left));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return -2;
  char *data = nullptr;
  int len = 0, type = 0, srce = 0, dest = 0;
  int rc = pm_SSM_read(conn, &data, &len, &type, &srce, &dest);
  if (rc != 0) {
    // A reset after the peer's last frame ends the connection like EOF.
    if (rc == 1 && errno != ECONNRESET) printf("ERROR %s\n", strerror(errno));
    printf("EOF\n");
    fflush(stdout);
    at_end = true;
    free(data);
    return -1;
  }
  print_frame(type, srce, dest, data, len);
  free(data);
  return type;
}

static bool read_file(const char *path, std::string *out) {
  FILE *fp = fopen(path, "rb");
  if (fp == nullptr) {
    fprintf(stderr, "pm_fake_launcher: %s: %s\n", path, strerror(errno));
    return false;
  }
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out->append(buf, n);
  fclose(fp);
  return true;
}

static void send_frame(int type, int dest, const std::string &payload) {
  int rc = pm_SSM_write(conn, payload.data(), static_cast<int>(payload.size()), type, SSM_HOME_NODE, dest);
  if (rc != 0) {
    fprintf(stderr, "pm_fake_launcher: send of type %d failed: %s\n", type, strerror(rc));
    exit(1);
  }
}

// Splits "a:b:rest" into at most `count` fields, the last holding the rest.
static std::vector<std::string> fields(const std::string &step, size_t count) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() + 1 < count) {
    size_t colon = step.find(':', pos);
    if (colon == std::string::npos) break;
    out.push_back(step.substr(pos, colon - pos));
    pos = colon + 1;
  }
  out.push_back(step.substr(pos));
  return out;
}

static int sec_failed(const char *call, int rc) {
  char *text = pm_sec_error_text();
  printf("SECFAIL %s %d %s\n", call, rc, text);
  fflush(stdout);
  free(text);
  return 4;
}

static void send_buffer(int type, const sec_buffer_desc &b, size_t extra) {
  send_frame(type, 0, std::string(static_cast<const char *>(b.value), b.length + extra));
}

// Reads frames up to one of type want; its payload in *payload.
static bool read_for(int want, std::string *payload) {
  long long deadline = now_ms() + wait_ms;
  for (;;) {
    if (at_end || conn < 0) return false;
    struct pollfd p = {conn, POLLIN, 0};
    long long left = deadline - now_ms();
    if (poll(&p, 1, static_cast<int>(left < 0 ? 0 : left)) <= 0) return false;
    char *data = nullptr;
    int len = 0, type = 0, srce = 0, dest = 0;
    if (pm_SSM_read(conn, &data, &len, &type, &srce, &dest) != 0) {
      printf("EOF\n");
      fflush(stdout);
      at_end = true;
      return false;
    }
    print_frame(type, srce, dest, data, len);
    if (type == want) payload->assign(data != nullptr ? data : "", static_cast<size_t>(len > 0 ? len : 0));
    free(data);
    if (type == want) return true;
  }
}

// The launcher's side of the exchange with the real libraries.
static int security_exchange(const std::string &host, const std::string &save) {
  if (dlopen_and_get_ravel_syms() != 0) return sec_failed("dlopen", 1);
  sec_status_t status;
  sec_token_t token = 0;
  sec_context_t ctx = 0;
  int rc = sec_dlsyms->sec_start(&status, SEC_START_FLAGS, &token);
  if (rc != 0) return sec_failed("sec_start", rc);
  if ((rc = sec_dlsyms->sec_setup_socket(token, conn, SEC_SOCKET_LAUNCHER, 0, &ctx)) != 0)
    return sec_failed("sec_setup_socket", rc);
  sec_buffer_desc mechs{0, nullptr};
  int32_t count = 0;
  if ((rc = sec_dlsyms->sec_get_auth_methods(&mechs, &count)) != 0) return sec_failed("sec_get_auth_methods", rc);
  send_buffer(SSM_SEC_MECHS, mechs, 1);
  sec_dlsyms->sec_release_buffer(&mechs);
  std::string reply;
  if (!read_for(SSM_SEC_MECHS, &reply)) return 3;
  sec_buffer_desc rec{static_cast<uint32_t>(reply.size()), reply.data()};
  sec_buffer_desc out{0, nullptr};
  rc = sec_dlsyms->sec_start_sec_context(&status, token, &rec, QS_SEC_SERVICE, host.c_str(), SEC_CONTEXT_FLAGS,
                                         &ctx, &out);
  if (rc != 0) return sec_failed("sec_start_sec_context", rc);
  if (!save.empty()) {
    FILE *f = fopen(save.c_str(), "wb");
    if (f == nullptr || fwrite(out.value, 1, out.length, f) != out.length || fclose(f) != 0) return 1;
  }
  send_buffer(SSM_SEC_CONTEXT, out, 0);
  sec_dlsyms->sec_release_buffer(&out);
  std::string answer;
  if (!read_for(SSM_SEC_CONTEXT, &answer)) return 3;
  sec_buffer_desc in{static_cast<uint32_t>(answer.size()), answer.data()};
  sec_buffer_desc out2{0, nullptr};
  rc = sec_dlsyms->sec_complete_sec_context(&status, &in, &ctx, &out2);
  if (rc != 0) return sec_failed("sec_complete_sec_context", rc);
  send_buffer(SSM_SEC_CONTEXT, in, 0);
  if (in.value != answer.data()) sec_dlsyms->sec_release_buffer(&in);
  sec_dlsyms->sec_end_context(&status, &ctx, &in);
  sec_dlsyms->sec_end(&status, SEC_START_FLAGS, &token);
  return 0;
}

static int run_step(const std::string &step) {
  std::vector<std::string> f = fields(step, 4);
  const std::string &op = f[0];
  long long deadline = now_ms() + wait_ms;
  if ((op == "send" || op == "sendfile") && f.size() == 4) {
    std::string payload;
    if (op == "send") payload = unescape(f[3].c_str());
    else if (!read_file(f[3].c_str(), &payload)) return 1;
    send_frame(atoi(f[1].c_str()), atoi(f[2].c_str()), payload);
    return 0;
  }
  if (op == "read" && f.size() == 1) return read_one(deadline) >= 0 ? 0 : 3;
  if (op == "expect" && f.size() == 2) {
    int want = atoi(f[1].c_str());
    for (;;) {
      int t = read_one(deadline);
      if (t == want) return 0;
      if (t < 0) {
        fprintf(stderr, "pm_fake_launcher: no frame of type %d (%s)\n", want, t == -1 ? "end" : "time limit");
        return 3;
      }
    }
  }
  if (op == "eof" && f.size() == 1) {
    for (;;) {
      int t = read_one(deadline);
      if (t == -1) return 0;
      if (t == -2) {
        fprintf(stderr, "pm_fake_launcher: the connection did not end\n");
        return 3;
      }
    }
  }
  if (op == "sleep" && f.size() == 2) {
    usleep(static_cast<useconds_t>(atoi(f[1].c_str())) * 1000);
    return 0;
  }
  if (op == "sec" && f.size() >= 2) return security_exchange(f[1], f.size() >= 3 ? f[2] : "");
  if (op == "shutdown" && f.size() == 1) {
    shutdown(conn, SHUT_WR);
    return 0;
  }
  if (op == "close" && f.size() == 1) {
    close(conn);
    conn = -1;
    return 0;
  }
  fprintf(stderr, "pm_fake_launcher: bad step \"%s\"\n", step.c_str());
  return 2;
}

static int connect_to(const char *host, const char *port, const char *local) {
  struct addrinfo hints, *res = nullptr;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  int rc = getaddrinfo(host, port, &hints, &res);
  if (rc != 0) {
    fprintf(stderr, "pm_fake_launcher: %s port %s: %s\n", host, port, gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  for (struct addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (local != nullptr) {
      struct addrinfo lh, *lres = nullptr;
      memset(&lh, 0, sizeof lh);
      lh.ai_family = ai->ai_family;
      lh.ai_socktype = SOCK_STREAM;
      lh.ai_flags = AI_NUMERICHOST;
      if (getaddrinfo(local, nullptr, &lh, &lres) != 0 || bind(fd, lres->ai_addr, lres->ai_addrlen) != 0) {
        if (lres) freeaddrinfo(lres);
        close(fd);
        fd = -1;
        continue;
      }
      freeaddrinfo(lres);
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) fprintf(stderr, "pm_fake_launcher: cannot connect to %s port %s: %s\n", host, port, strerror(errno));
  freeaddrinfo(res);
  return fd;
}

int main(int argc, char **argv) {
  const char *host = "127.0.0.1", *port = nullptr, *local = nullptr, *block = nullptr, *script = nullptr;
  int block_dest = 0;
  int opt;
  while ((opt = getopt(argc, argv, "h:p:l:b:d:t:f:")) != -1) {
    switch (opt) {
      case 'h': host = optarg; break;
      case 'p': port = optarg; break;
      case 'l': local = optarg; break;
      case 'b': block = optarg; break;
      case 'd': block_dest = atoi(optarg); break;
      case 't': wait_ms = static_cast<int>(atof(optarg) * 1000); break;
      case 'f': script = optarg; break;
      default: usage();
    }
  }
  if (port == nullptr) usage();
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> steps;
  if (script != nullptr) {
    std::string text;
    if (!read_file(script, &text)) return 1;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (!line.empty() && line[0] != '#') steps.push_back(line);
    }
  }
  for (int i = optind; i < argc; i++) steps.push_back(argv[i]);

  std::string start_block;
  if (block != nullptr && !read_file(block, &start_block)) return 1;
  conn = connect_to(host, port, local);
  if (conn < 0) return 1;
  if (block != nullptr) send_frame(SSM_INITIAL_DATA, block_dest, start_block);
  for (const std::string &step : steps) {
    int rc = run_step(step);
    if (rc != 0) return rc;
  }
  return 0;
}
