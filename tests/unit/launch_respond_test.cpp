// The launcher's output buffers (labels, line and block writes, output
// commands, mode query), the exit-code rules and the response counters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pm_common_options.h"
#include "pm_respond.h"
#include "test_support.h"

namespace {

// Captures what the buffers write to standard output and standard error.
class Output : public ::testing::Test {
 protected:
  // Both streams go to real files, so a test can read back the exact bytes. The name is unlinked
  // at once: the file lives on through its descriptor and disappears when that is closed, even if
  // the test fails.
  void SetUp() override {
    open_test_catalog();
    for (int s = 1; s <= 2; ++s) {
      char path[] = "/tmp/pm_respond_out_XXXXXX";
      fd_[s] = mkstemp(path);
      unlink(path);
      pm_io_fd[s] = fd_[s];
    }
    mp_labelio = 0;
    mp_stdoutmode = PM_STDOUT_UNORDERED;
    mp_stdinmode = PM_STDIN_ALL;
  }
  // pm_io_end comes first because it may still write buffered text, which needs the descriptors
  // open. After that pm_io_fd goes back to the real descriptors 1 and 2.
  void TearDown() override {
    pm_io_end();
    for (int s = 1; s <= 2; ++s) {
      close(fd_[s]);
      pm_io_fd[s] = s;
    }
  }
  // The options are set before pm_io_begin starts the buffers. The task count is kept because put
  // has to pass the same number with every piece.
  void begin(int tasks, int mode = PM_STDOUT_UNORDERED, int label = 0) {
    mp_labelio = label;
    mp_stdoutmode = mode;
    count_ = tasks;
    pm_io_begin(tasks);
  }
  // A failed ASSERT here leaves put only; the calling test goes on with its next statement.
  void put(int task, const std::string &s, int stream = PM_STREAM_STDOUT) {
    ASSERT_EQ(pm_buffer_io(stream, count_, io_mode, s.data(), static_cast<int>(s.size()), task), 0);
  }
  // Everything written so far on a stream.
  std::string written(int stream = PM_STREAM_STDOUT) {
    std::string text;
    char buf[65536];
    off_t at = 0;
    ssize_t n;
    // pread takes its own offset and leaves the file position alone. The buffers write through the
    // same descriptor, so a plain read with a seek would move the place of their next write.
    while ((n = pread(fd_[stream], buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }
  int fd_[3] = {-1, -1, -1};
  int count_ = 0;
};

// Four digits are enough up to 10000 tasks, whose highest number is 9999. With 10001 tasks the
// highest is 10000, so every label grows to five digits, task 3 included.
TEST_F(Output, LabelWidthFollowsTheTaskCount) {
  struct Case {
    int tasks;
    const char *want;
  } cases[] = {{16, "   3:hi\n"}, {10000, "   3:hi\n"}, {10001, "    3:hi\n"}};
  for (const Case &c : cases) {
    // Each case starts on fresh files, since written() returns everything since the file was made.
    SetUp();
    begin(c.tasks, PM_STDOUT_UNORDERED, 1);
    put(3, "hi\n");
    EXPECT_EQ(written(), c.want) << c.tasks << " tasks";
    TearDown();
  }
}

TEST_F(Output, UnorderedWritesWholeLinesAndLabelsEachLine) {
  begin(4, PM_STDOUT_UNORDERED, 1);
  // Only "one" has its newline, so "tw" waits in the buffer of task 1. That lets the line of task
  // 2 go out before "two" is complete.
  put(1, "one\ntw");
  EXPECT_EQ(written(), "   1:one\n");
  put(2, "x\n");
  put(1, "o\n");
  EXPECT_EQ(written(), "   1:one\n   2:x\n   1:two\n");
}

TEST_F(Output, LongLineIsWrittenInFullBuffersTheRestUnlabelled) {
  begin(16, PM_STDOUT_UNORDERED, 1);
  put(0, std::string(10000, 'x'));
  // The label takes 5 bytes and 8186 x's follow, 8191 bytes in one write. The other 1814 x's
  // belong to the same line, so they get no second label and wait for the newline.
  std::string first = "   0:" + std::string(8186, 'x');
  EXPECT_EQ(written(), first);
  put(0, "\n");
  EXPECT_EQ(written(), first + std::string(10000 - 8186, 'x') + "\n");
}

TEST_F(Output, InputLineRelabelsABufferedPartialLine) {
  begin(4, PM_STDOUT_UNORDERED, 1);
  put(2, "abc");
  // An input line makes a label due for the next byte, even in the middle of a line. The second
  // label therefore lands directly after "abc".
  pm_io_set_heard_nl();
  put(2, "def\n");
  EXPECT_EQ(written(), "   2:abc   2:def\n");
}

TEST_F(Output, OrderedWritesAllTasksInOrderWhenOneBufferIsFull) {
  begin(4, PM_STDOUT_ORDERED);
  put(1, "x");
  // 8189 bytes stay buffered and the next byte makes 8190, which triggers the write. Task 0 comes
  // out first although task 1 wrote first, and both unfinished lines get a newline.
  put(0, std::string(8189, 'a'));
  EXPECT_EQ(written(), "");
  put(0, "a");
  EXPECT_EQ(written(), std::string(8190, 'a') + "\n" + "x\n");
}

TEST_F(Output, OrderedWritesTaskByTaskAtTheEnd) {
  begin(3, PM_STDOUT_ORDERED, 1);
  put(2, "c1\n");
  put(0, "a1\n");
  put(2, "c2\n");
  // Ordering holds back standard output only: this line on standard error is written at once.
  put(0, "a2\n", PM_STREAM_STDERR);
  EXPECT_EQ(written(), "");
  EXPECT_EQ(written(PM_STREAM_STDERR), "   0:a2\n");
  pm_io_end();
  EXPECT_EQ(written(), "   0:a1\n   2:c1\n   2:c2\n");
}

TEST_F(Output, SingleTaskModeShowsOnlyThatTasksStandardOutput) {
  // A mode of zero or more is a task number, here task 2. The filter does not touch standard
  // error, so the text of task 1 still appears there.
  begin(4, 2);
  put(1, "no\n");
  put(2, "yes\n");
  put(1, "err\n", PM_STREAM_STDERR);
  EXPECT_EQ(written(), "yes\n");
  EXPECT_EQ(written(PM_STREAM_STDERR), "err\n");
}

TEST_F(Output, OutputCommandsWriteTheBuffersOnlyWhenTheModeChanges) {
  begin(2, PM_STDOUT_ORDERED);
  put(1, "b\n");
  pm_io_single(1);
  EXPECT_EQ(written(), "b\n");
  EXPECT_EQ(io_mode[1], 1);
  // Asking for the mode already set changes nothing. In the same way the second pm_io_ordered
  // below leaves "a" buffered, and only the change to unordered writes it.
  pm_io_single(1);
  EXPECT_EQ(io_mode[1], 1);
  pm_io_ordered();
  put(0, "a\n");
  pm_io_ordered();
  EXPECT_EQ(written(), "b\n");
  pm_io_unordered();
  EXPECT_EQ(written(), "b\na\n");
  EXPECT_EQ(io_mode[1], PM_STDOUT_UNORDERED);
}

TEST_F(Output, ModeQueryAnswerIs23Bytes) {
  begin(2, PM_STDOUT_ORDERED);
  // The answer is the text "13", a newline and the mode of the stream, filled up with zero bytes.
  // A stream number other than 0, 1 or 2 gives the smallest 32-bit integer; even that text is only
  // 14 bytes long.
  struct Case {
    int k;
    std::string text;
  } cases[] = {{1, "13\n-2"}, {2, "13\n-3"}, {0, "13\n-1"}, {7, "13\n-2147483648"}, {-1, "13\n-2147483648"}};
  for (const Case &c : cases) {
    char answer[23];
    pm_io_query_answer(c.k, answer);
    std::string want = c.text + std::string(23 - c.text.size(), '\0');
    // The length is given explicitly so that the comparison covers the zero bytes too and does not
    // stop at the first one.
    EXPECT_EQ(std::string(answer, 23), want) << "stream " << c.k;
  }
}

TEST_F(Output, LastLineWithoutNewlineIsWrittenUnchangedAtTheEnd) {
  begin(2, PM_STDOUT_UNORDERED, 1);
  put(1, "done\ntail");
  pm_io_end();
  EXPECT_EQ(written(), "   1:done\n   1:tail");
}

TEST_F(Output, BadModeIsRefused) {
  begin(2, -7);
  StderrCapture cap;
  // Called directly and not through put, which expects a result of 0.
  EXPECT_EQ(pm_buffer_io(PM_STREAM_STDOUT, 2, io_mode, "x", 1, 0), 1);
  EXPECT_NE(cap.finish().find("4163-670"), std::string::npos);
}

// Random pieces, random input lines and a task near the buffer's end: in
// every mode the bytes written, labels taken out, are the bytes given (plus
// the newlines ordered mode adds), and no write passes the buffer's end.
TEST_F(Output, NothingIsLostOrWrittenPastTheEnd) {
  for (int mode : {PM_STDOUT_UNORDERED, PM_STDOUT_ORDERED}) {
    SetUp();
    begin(2, mode, 1);
    // A fixed seed gives the same pieces in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string given;
    for (int i = 0; i < 400; ++i) {
      std::string piece(rng() % 3000, 'z');
      for (char &c : piece)
        if (rng() % 500 == 0) c = '\n';
      put(0, piece);
      given += piece;
      if (rng() % 5 == 0) pm_io_set_heard_nl();
    }
    pm_io_end();
    std::string out = written();
    std::string stripped;
    // The pieces hold only z and newline, so the label text found in the output can only be a
    // label.
    for (size_t i = 0; i < out.size();) {
      if (out.compare(i, 5, "   0:") == 0) {
        i += 5;
        continue;
      }
      stripped += out[i++];
    }
    if (mode == PM_STDOUT_UNORDERED) {
      EXPECT_EQ(stripped, given);
    } else {
      // Ordered mode ends unfinished lines with a newline whenever it writes all tasks, so the
      // newlines can't match and only the other bytes are compared.
      std::string no_nl_a, no_nl_b;
      for (char c : stripped)
        if (c != '\n') no_nl_a += c;
      for (char c : given)
        if (c != '\n') no_nl_b += c;
      EXPECT_EQ(no_nl_a, no_nl_b);
    }
    TearDown();
  }
}

TEST_F(Output, DueLabelNearTheEndOfTheBuffer) {
  for (int mode : {PM_STDOUT_UNORDERED, PM_STDOUT_ORDERED}) {
    SetUp();
    begin(20000, mode, 1);
    // With 20000 tasks a label is 6 bytes, so 8186 bytes are now buffered. Only 5 remain up to
    // 8191, too few for the label that becomes due next; it must come out whole and directly
    // before its text.
    put(5, std::string(8180, 'q'));
    pm_io_set_heard_nl();
    put(5, "rrrrrrrrrr\n");
    pm_io_end();
    std::string out = written();
    EXPECT_EQ(out.find("    5:"), 0u);
    EXPECT_NE(out.find("    5:rrrrrrrrrr\n"), std::string::npos);
    TearDown();
  }
}

// Held output (the run loop): whole lines of several tasks and both
// streams stay in order and leave only when written; a line is kept whole.
TEST_F(Output, HeldOutputLeavesInOrderWhenWritten) {
  begin(3, PM_STDOUT_UNORDERED, 1);
  pm_io_hold(1);
  put(1, "a\nb");
  put(2, "c\n");
  put(1, "\n");
  EXPECT_EQ(written(), "");
  // Output for the other stream pushes out what is held for standard output, which keeps the order
  // between the two streams. The new line is then held itself until pm_io_write_held.
  put(0, "e\n", PM_STREAM_STDERR);
  EXPECT_EQ(written(), "   1:a\n   2:c\n   1:b\n");
  pm_io_write_held();
  EXPECT_EQ(written(PM_STREAM_STDERR), "   0:e\n");
  std::string big(100000, 'x');
  put(2, big + "\n");
  pm_io_hold(0);
  EXPECT_EQ(written(), "   1:a\n   2:c\n   1:b\n   2:" + big + "\n");
}

// The rules applied one byte at a time, as a reference for the runs.
struct ByteModel {
  int tasks, mode, label;
  std::vector<std::string> buf;
  // 1 means that the next byte of the task starts with a label. It begins as 1 for each task and
  // is set again by a newline, an input line or a write of all tasks.
  std::vector<int> nl;
  std::string out;
  ByteModel(int t, int m, int l) : tasks(t), mode(m), label(l), buf(t), nl(t, 1) {}
  std::string lab(int t) const {
    char b[16];
    snprintf(b, sizeof b, tasks > 10000 ? "%5d:" : "%4d:", t);
    return b;
  }
  // The buffer goes out as it stands and nl is left alone, so the rest of a long line follows
  // without a label.
  void write(int t) {
    out += buf[t];
    buf[t].clear();
  }
  void all() {
    for (int t = 0; t < tasks; ++t) {
      if (!buf[t].empty() && buf[t].back() != '\n') buf[t] += '\n';
      write(t);
      nl[t] = 1;
    }
  }
  void byte(int t, char c) {
    int ll = static_cast<int>(lab(t).size());
    bool ord = mode == PM_STDOUT_ORDERED;
    // Room is needed for the byte, for a label if one is due and, in ordered mode, for the newline
    // that all() may add. Writing before the label is appended keeps a label in one piece.
    int need = 1 + (label && nl[t] ? ll : 0) + (ord ? 1 : 0);
    if (static_cast<int>(buf[t].size()) + need > PM_IOBUF_SIZE - 1) ord ? all() : write(t);
    if (label && nl[t]) buf[t] += lab(t);
    nl[t] = 0;
    buf[t] += c;
    int n = static_cast<int>(buf[t].size());
    if (ord) {
      if (c == '\n') nl[t] = 1;
      // Ordered mode writes one byte earlier than unordered mode, which leaves space for the
      // closing newline.
      if (n > PM_IOBUF_SIZE - 3) all();
    } else if (c == '\n') {
      write(t);
      nl[t] = 1;
    } else if (n > PM_IOBUF_SIZE - 2) {
      write(t);
    }
  }
  void end() {
    for (int t = 0; t < tasks; ++t) write(t);
  }
};

// Random pieces of several tasks, long lines and input lines: after every
// piece the bytes written are exactly those of the byte-at-a-time rules.
TEST_F(Output, RunsWriteWhatTheByteRulesWrite) {
  for (int mode : {PM_STDOUT_UNORDERED, PM_STDOUT_ORDERED})
    for (int label : {0, 1}) {
      SetUp();
      begin(3, mode, label);
      ByteModel model(3, mode, label);
      std::mt19937 rng(11);
      for (int i = 0; i < 600; ++i) {
        int t = static_cast<int>(rng() % 3);
        std::string piece(rng() % 1500, 'z');
        // One piece in four has almost no newlines, which builds lines longer than a buffer; the
        // others have one in about 120 bytes.
        int every = rng() % 4 == 0 ? 20000 : 120;
        for (char &c : piece)
          if (static_cast<int>(rng() % every) == 0) c = '\n';
        put(t, piece);
        for (char c : piece) model.byte(t, c);
        if (rng() % 7 == 0) {
          pm_io_set_heard_nl();
          for (int &f : model.nl) f = 1;
        }
        // Comparing after each piece makes a failure name the first piece where the two differ.
        ASSERT_EQ(written(), model.out) << "mode " << mode << " label " << label << " piece " << i;
      }
      pm_io_end();
      model.end();
      EXPECT_EQ(written(), model.out);
      TearDown();
    }
}

// ---- exit codes -------------------------------------------------------------------
int step_code_of(const std::vector<int> &reports) {
  int32_t kept = PM_NO_VALUE;
  // The order of the reports matters, because each one is weighed against the code kept so far.
  for (int c : reports) kept = pm_keep_exit_code(kept, c);
  return pm_step_code(kept);
}

// A negative report is a signal and becomes 128 plus its number: -9 gives 137, -72 gives 200. Zero
// never displaces a failure, a later exit code replaces an earlier one (1, 2 gives 2), and between
// a signal and an exit code the first to come stays.
TEST(ExitCodes, StepCodeFromTheReportsOfATask) {
  struct Case {
    std::vector<int> reports;
    int step;
  } cases[] = {
      {{0, 0, 0, 0}, 0}, {{0, 3, -9, 0}, 3}, {{-9, 3}, 137}, {{0, -15}, 143}, {{3, -9}, 3},
      {{5, 0}, 5},        {{-72}, 200},        {{0, -72, 4}, 200}, {{-9}, 137},   {{1, 2}, 2},
  };
  for (const Case &c : cases) {
    std::string seq;
    for (int r : c.reports) seq += std::to_string(r) + " ";
    EXPECT_EQ(step_code_of(c.reports), c.step) << seq;
  }
}

// The largest step code wins in either order. A negative step counts only while the job code is
// still 0: 0 then -2 gives 128 + 2 = 130, but 3 then -2 stays 3.
TEST(ExitCodes, JobCodeOverSteps) {
  struct Case {
    std::vector<int> steps;
    int job;
  } cases[] = {{{0}, 0},      {{3, 1}, 3},   {{1, 3}, 3},     {{0, -2}, 130},
               {{0, 137}, 137}, {{255}, 255}, {{3, -2}, 3},   {{0, 0, 200}, 200}};
  for (const Case &c : cases) {
    int job = 0;
    for (int s : c.steps) job = pm_fold_job_code(job, s);
    EXPECT_EQ(job, c.job);
  }
}

// ---- counters -----------------------------------------------------------------------
TEST(Counters, CountsEachLiveEntryOnceAndCompletesOnTheLast) {
  static ResponseCounter c;
  int live[4] = {1, 1, 0, 1};
  pm_reset(&c, live, 4);
  EXPECT_EQ(c.expected, 3);
  EXPECT_EQ(c.value, PM_NO_VALUE);
  EXPECT_EQ(pm_count_request(&c, live, 4, 0), 0);
  EXPECT_EQ(pm_count_request(&c, live, 4, 0), 0);  // repeated: not counted again
  EXPECT_EQ(c.received, 1);
  EXPECT_EQ(pm_count_request(&c, live, 4, 2), -1);  // not live
  EXPECT_EQ(pm_count_request(&c, live, 4, 9), -1);  // out of range
  EXPECT_EQ(pm_count_request(&c, live, 4, -1), -1);
  EXPECT_EQ(pm_count_request(&c, live, 4, 1), 0);
  EXPECT_EQ(pm_count_request(&c, live, 4, 3), 1);
  // The last live entry returns 1 and clears the count at the same time, ready for another cycle.
  EXPECT_EQ(c.received, 0);
  // The next request opens a new cycle over the live set as it is now.
  live[0] = 0;
  EXPECT_EQ(pm_count_request(&c, live, 4, 1), 0);
  EXPECT_EQ(c.expected, 2);
  EXPECT_EQ(pm_count_request(&c, live, 4, 3), 1);
}

// The result is the number of entries counted so far, -1 for a repeated or out-of-range task, and
// 0 once the last one is in. Completion is thus 0 here, where pm_count_request returns 1.
TEST(Counters, ErrorUpdateResults) {
  static ResponseCounter c;
  int live[3] = {1, 1, 1};
  pm_reset(&c, live, 3);
  EXPECT_EQ(pm_error_update(&c, 3, live, 0), 1);
  EXPECT_EQ(pm_error_update(&c, 3, live, 0), -1);
  EXPECT_EQ(pm_error_update(&c, 3, live, 7), -1);
  EXPECT_EQ(pm_error_update(&c, 3, live, 1), 2);
  EXPECT_EQ(pm_error_update(&c, 3, live, 2), 0);
  EXPECT_EQ(c.received, 0);
}

TEST(Counters, AllLiveAnsweredAfterATaskEnded) {
  static ResponseCounter c;
  int live[3] = {1, 1, 1};
  pm_reset(&c, live, 3);
  EXPECT_EQ(pm_count_request(&c, live, 3, 0), 0);
  EXPECT_EQ(pm_count_request(&c, live, 3, 1), 0);
  // Task 2 is still live and has not answered. Once it is marked as ended, no further request will
  // arrive to complete the cycle, so the counter has to be checked against the live set again.
  EXPECT_EQ(pm_all_live_answered(&c, live, 3), 0);
  live[2] = 0;  // task 2 ended without reaching the barrier
  EXPECT_EQ(pm_all_live_answered(&c, live, 3), 1);
}

}  // namespace
