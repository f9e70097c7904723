// Binary message stream of the shell: typed values written to a buffer and
// flushed to every stream of the target set; unbuffered exact reads.
#ifndef HERD_STREAM_H
#define HERD_STREAM_H

#include <cstddef>
#include <set>
#include <string>
#include <vector>

// Size of a stream's output buffer and of an AsciiBuffer.
constexpr int BUFFER_SIZE = 1024;
// The byte that ends every message.
constexpr char END_OF_LINE = 10;
// The longest string a reader accepts from a peer (length with its NUL).
constexpr int MAX_STRING_LENGTH = 16 * 1024 * 1024;

// The end-of-message marker: `stream << endl` ends and sends a message,
// `stream >> endl` consumes the end of one.
typedef void EndOfLine();
void endl();

// The peer is gone or out of step.
class BrokenConnection {
 public:
  virtual ~BrokenConnection() = default;
};

class Stream;

// A flush whose write failed on some targets.  The other targets received
// the whole message; these are the ones that did not.
class BrokenTargets : public BrokenConnection {
 public:
  explicit BrokenTargets(std::vector<Stream*> failed) : targets(std::move(failed)) {}
  std::vector<Stream*> targets;
};

// The target set is the stream's base: it holds the stream itself after
// construction; broadcast users replace it with their peers.
class Stream : public std::set<Stream*> {
 public:
  Stream(int in = -1, int out = -1);
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void Redirect(int in, int out);
  void Close();
  int FdToRead() const { return in; }
  int FdToWrite() const { return out; }

  Stream& operator<<(char c);
  Stream& operator<<(int v);
  Stream& operator<<(const char* text);
  Stream& operator<<(const std::string& text);
  Stream& operator<<(EndOfLine* marker);

  Stream& operator>>(char& c);
  Stream& operator>>(int& v);
  // Reads a text of at most BUFFER_SIZE bytes (with its NUL) into a buffer
  // of that size; the text is always NUL-terminated.
  Stream& operator>>(char* text);
  Stream& operator>>(std::string& text);
  Stream& operator>>(EndOfLine* marker);

  // Sends the pending output to every target and empties the buffer; throws
  // BrokenTargets when a target failed during this message.
  Stream& Flush();
  // Writes all len bytes on `out`, or throws BrokenConnection.
  void Write(const void* message, int len);
  // Reads exactly len bytes from `in`, or throws BrokenConnection.
  void Read(void* message, int len);

 protected:
  void CheckBuffer(int size);

  int in;
  int out;
  char* buffer;
  char* cursor;

 private:
  void SendPending();
  void Append(const char* text, size_t n);
  int ReadLength();
  // Targets whose write failed since the message began; they get nothing
  // more of it, and the end of the message reports them.
  std::vector<Stream*> failed;
};

// Text accumulator of at most BUFFER_SIZE - 1 characters, always
// NUL-terminated; an append that does not fit keeps what fits.
class AsciiBuffer {
 public:
  AsciiBuffer();
  ~AsciiBuffer();
  AsciiBuffer(const AsciiBuffer&) = delete;
  AsciiBuffer& operator=(const AsciiBuffer&) = delete;

  AsciiBuffer& operator<<(const char* value);
  AsciiBuffer& operator<<(int value);
  AsciiBuffer& operator<<(size_t value);
  AsciiBuffer& operator<<(void* value);
  AsciiBuffer& operator<<(char value);
  AsciiBuffer& operator<<(const std::string& value);

  const char* GetBuffer() const { return buffer; }
  void Flush();

 private:
  void Append(const char* text, size_t n);
  char* buffer;
  char* cursor;
};

#endif
