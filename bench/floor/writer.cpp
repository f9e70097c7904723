// Writes BYTES bytes of text to standard output in lines of LINE bytes
// (newline included; the last line may be shorter), in writes of 64 KiB.
//
//   writer BYTES [LINE]        BYTES may end in K, M or G (powers of 1024)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static long long parse_size(const char *s) {
  char *end = nullptr;
  long long v = strtoll(s, &end, 10);
  switch (*end) {
    case 'G': v <<= 10; [[fallthrough]];
    case 'M': v <<= 10; [[fallthrough]];
    case 'K': v <<= 10; ++end; break;
    default: break;
  }
  return *end == '\0' && v >= 0 ? v : -1;
}

int main(int argc, char **argv) {
  long long total = argc >= 2 ? parse_size(argv[1]) : -1;
  long line = argc >= 3 ? strtol(argv[2], nullptr, 10) : 128;
  if (total < 0 || line < 1 || line > 65536) {
    fprintf(stderr, "usage: writer BYTES [LINE]\n");
    return 2;
  }
  // A whole number of lines per buffer, so that every line has LINE bytes.
  size_t size = static_cast<size_t>((65536 / line) * line);
  std::vector<char> buf(size > 0 ? size : static_cast<size_t>(line));
  for (size_t i = 0; i < buf.size(); i++)
    buf[i] = (i + 1) % static_cast<size_t>(line) == 0 ? '\n' : static_cast<char>('a' + i % 26);
  while (total > 0) {
    size_t n = total < static_cast<long long>(buf.size()) ? static_cast<size_t>(total) : buf.size();
    ssize_t w = write(1, buf.data(), n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      perror("writer: write");
      return 1;
    }
    total -= w;
  }
  return 0;
}
