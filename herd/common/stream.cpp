// Binary message stream and the text accumulator.
#include "stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "assertion.h"

void endl() {}

namespace {

// Waits until fd is ready for `events` after a non-blocking descriptor
// reported EAGAIN, so that such a descriptor still transfers whole values.
void wait_ready(int fd, short events) {
  // No time limit: only readiness or an error on the descriptor ends the wait, and a signal
  // restarts it.
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool retry(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

// "Try again" on a blocking descriptor means that its send or receive
// time-out expired: the peer stopped taking or giving bytes, and waiting
// on would never end.
void wait_or_break(int fd, short events) {
  // Must be tested before fcntl, which may overwrite errno.
  if (errno == EINTR) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || !(flags & O_NONBLOCK)) throw BrokenConnection();
  wait_ready(fd, events);
}

}  // namespace

// A stream starts as its own target, so its output goes to its own descriptor as long as the set
// of targets is left alone.
Stream::Stream(int in_fd, int out_fd)
    : in(in_fd), out(out_fd), buffer(new char[BUFFER_SIZE]), cursor(buffer) {
  insert(this);
}

// The descriptors stay open; closing them takes a call to Close.
Stream::~Stream() { delete[] buffer; }

void Stream::Redirect(int in_fd, int out_fd) {
  in = in_fd;
  out = out_fd;
}

void Stream::Close() {
  if (in >= 0) ::close(in);
  // A socket uses one descriptor for both directions, which must be closed only once.
  if (out >= 0 && out != in) ::close(out);
}

// Sends already when the value would exactly fill the buffer. A piece of BUFFER_SIZE bytes thus
// always empties it first.
void Stream::CheckBuffer(int size) {
  if (cursor + size >= buffer + BUFFER_SIZE) SendPending();
}

Stream& Stream::operator<<(char c) {
  CheckBuffer(1);
  *cursor++ = c;
  return *this;
}

// Four bytes, highest first, whatever the byte order of the host: 258 goes out as 0, 0, 1, 2.
Stream& Stream::operator<<(int v) {
  CheckBuffer(4);
  uint32_t u = static_cast<uint32_t>(v);
  *cursor++ = static_cast<char>(u >> 24);
  *cursor++ = static_cast<char>(u >> 16);
  *cursor++ = static_cast<char>(u >> 8);
  *cursor++ = static_cast<char>(u);
  return *this;
}

// Copies the n bytes of a string value (its NUL included) in pieces of at
// most one buffer.
void Stream::Append(const char* text, size_t n) {
  while (n > 0) {
    size_t piece = std::min(n, static_cast<size_t>(BUFFER_SIZE));
    CheckBuffer(static_cast<int>(piece));
    // A full piece fits only into an empty buffer: CheckBuffer sent the rest.
    piece = std::min(piece, static_cast<size_t>(buffer + BUFFER_SIZE - cursor));
    std::memcpy(cursor, text, piece);
    cursor += piece;
    text += piece;
    n -= piece;
  }
}

// The length sent ahead includes the NUL: "ab" goes out as 3, 'a', 'b', NUL.
Stream& Stream::operator<<(const char* value) {
  HERD_ASSERT(value);
  size_t n = std::strlen(value) + 1;
  *this << static_cast<int>(n);
  Append(value, n);
  return *this;
}

Stream& Stream::operator<<(const std::string& text) {
  *this << static_cast<int>(text.size() + 1);
  Append(text.c_str(), text.size() + 1);
  return *this;
}

Stream& Stream::operator<<(EndOfLine*) {
  *this << END_OF_LINE;
  return Flush();
}

// Writes the buffered bytes to each target. One broken target does not keep the others from
// getting the data: it is noted in `failed` and reported by the next Flush.
void Stream::SendPending() {
  int len = static_cast<int>(cursor - buffer);
  if (len > 0) {
    for (Stream* target : *this) {
      // A target that failed has missed bytes, so later pieces would reach it out of step.
      if (std::find(failed.begin(), failed.end(), target) != failed.end()) continue;
      try {
        target->Write(buffer, len);
      } catch (const BrokenConnection&) {
        failed.push_back(target);
      }
    }
  }
  // Emptied even after failures, so that the next message starts clean.
  cursor = buffer;
}

// Throws only after all targets have been tried. The swap clears `failed` first, so the caller
// must drop the lost targets or they are written to again.
Stream& Stream::Flush() {
  SendPending();
  if (!failed.empty()) {
    std::vector<Stream*> lost;
    lost.swap(failed);
    throw BrokenTargets(std::move(lost));
  }
  return *this;
}

// Loops because write may take only part of the bytes; returns once all are handed over.
void Stream::Write(const void* message, int len) {
  const char* p = static_cast<const char*>(message);
  while (len > 0) {
    ssize_t n = ::write(out, p, static_cast<size_t>(len));
    if (n < 0 && retry(errno)) {
      wait_or_break(out, POLLOUT);
      continue;
    }
    if (n <= 0) throw BrokenConnection();
    p += n;
    len -= static_cast<int>(n);
  }
}

// Fills all len bytes or throws; a read of 0 means that the peer has closed.
void Stream::Read(void* message, int len) {
  char* p = static_cast<char*>(message);
  while (len > 0) {
    ssize_t n = ::read(in, p, static_cast<size_t>(len));
    if (n < 0 && retry(errno)) {
      wait_or_break(in, POLLIN);
      continue;
    }
    if (n <= 0) throw BrokenConnection();
    p += n;
    len -= static_cast<int>(n);
  }
}

Stream& Stream::operator>>(char& c) {
  Read(&c, 1);
  return *this;
}

Stream& Stream::operator>>(int& v) {
  // Unsigned, so that bytes from 128 up are not sign-extended when combined.
  unsigned char b[4];
  Read(b, 4);
  uint32_t u = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  v = static_cast<int>(u);
  return *this;
}

// The length of a string value; one the peer cannot mean is a broken link.
int Stream::ReadLength() {
  int n;
  *this >> n;
  // At least 1, since even an empty string carries its NUL; the upper bound limits what operator>>
  // for std::string allocates.
  if (n < 1 || n > MAX_STRING_LENGTH) throw BrokenConnection();
  return n;
}

// The caller's array must hold BUFFER_SIZE bytes, as the operator cannot see its real size.
Stream& Stream::operator>>(char* text) {
  int n = ReadLength();
  if (n > BUFFER_SIZE) throw BrokenConnection();
  Read(text, n);
  // Terminates the text even if the peer's last byte was not NUL.
  text[n - 1] = '\0';
  return *this;
}

Stream& Stream::operator>>(std::string& text) {
  int n = ReadLength();
  std::string bytes(static_cast<size_t>(n), '\0');
  Read(bytes.data(), n);
  // Drops the NUL and whatever follows it: the 3 bytes of "ab" become a string of size 2.
  size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  // Swapped in last, so a broken connection leaves the caller's string unchanged.
  text.swap(bytes);
  return *this;
}

// Checks that both sides agree on where a message ends; any other byte means they are out of step.
Stream& Stream::operator>>(EndOfLine*) {
  char c;
  Read(&c, 1);
  if (c != END_OF_LINE) throw BrokenConnection();
  return *this;
}

AsciiBuffer::AsciiBuffer() : buffer(new char[BUFFER_SIZE]), cursor(buffer) { *cursor = '\0'; }

AsciiBuffer::~AsciiBuffer() { delete[] buffer; }

void AsciiBuffer::Append(const char* text, size_t n) {
  // One byte is kept for the NUL. Text beyond the room is cut off silently, and a full buffer
  // takes nothing more.
  size_t room = static_cast<size_t>(buffer + BUFFER_SIZE - 1 - cursor);
  n = std::min(n, room);
  std::memcpy(cursor, text, n);
  cursor += n;
  *cursor = '\0';
}

AsciiBuffer& AsciiBuffer::operator<<(const char* value) {
  HERD_ASSERT(value);
  Append(value, std::strlen(value));
  return *this;
}

AsciiBuffer& AsciiBuffer::operator<<(int value) {
  // Enough for the longest 32-bit value, "-2147483648", with its NUL.
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d", value);
  Append(text, static_cast<size_t>(n));
  return *this;
}

AsciiBuffer& AsciiBuffer::operator<<(size_t value) {
  char text[24];
  int n = std::snprintf(text, sizeof text, "%zu", value);
  Append(text, static_cast<size_t>(n));
  return *this;
}

AsciiBuffer& AsciiBuffer::operator<<(void* value) {
  char text[32];
  int n = std::snprintf(text, sizeof text, "0x%p", value);
  Append(text, static_cast<size_t>(n));
  return *this;
}

AsciiBuffer& AsciiBuffer::operator<<(char value) {
  Append(&value, 1);
  return *this;
}

AsciiBuffer& AsciiBuffer::operator<<(const std::string& value) {
  Append(value.data(), value.size());
  return *this;
}

// Discards the collected text and sends nothing, unlike Stream::Flush.
void AsciiBuffer::Flush() {
  cursor = buffer;
  *cursor = '\0';
}
