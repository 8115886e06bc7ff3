/*
 * Pins the exact text of log lines and the routing of events. Most tests open a Capture with a
 * level limit, a colour switch and a replaceable clock, log through the macros or event(), and
 * then compare what the Capture collected. The fixed clock makes whole lines comparable. While
 * captures are nested, the inner one receives the events, and the outer one takes over again when
 * it ends. Output installed for the whole process is tested separately through a child process and
 * a temporary file.
 */
#include "velvona/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velvona::log {
namespace {

using std::chrono::system_clock;

// The cast is needed because the clock's tick may be coarser than a nanosecond, which would not
// convert implicitly. Negative seconds combine with positive nanoseconds: at(-1, 999999000) is one
// microsecond before the epoch.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// 2025-03-04T01:02:03.000456Z with nanoseconds that must be truncated away.
std::optional<system_clock::time_point> fixed_clock() { return at(1741050123, 456789); }
// Acts as a clock that cannot be read; the empty result must lead to the "<unknown time>" text.
std::optional<system_clock::time_point> broken_clock() { return std::nullopt; }

// No colour and the fixed clock. Events more detailed than max are dropped, so by default Debug
// and Trace do not appear.
Capture::Options plain(Level max = Level::Info) { return {max, false, fixed_clock}; }

TEST(LogLine, ExactShapeWithMessageAndFields) {
  Capture cap(plain());
  // The two placeholders use up the plain arguments; the field() arguments are not formatted into
  // the message but follow it as name=value, in call order. The 456789 nanoseconds of the clock
  // appear as .000456.
  VN_LOG_INFO("velvona::api::session", "request: {}, {}", "api/v1/auth/usage", "()",
              field("slot", 3), field("path", "/tmp/x"));
  VN_LOG_WARN("velvona::api::token_pool", "Failed to update heartbeat for slot {}: {}", 2, "disk full");
  // With an empty message the first field comes straight after the target, with one space and not
  // two.
  VN_LOG_ERROR("_core::api::auth::login", "", field("n", 1), field("m", "two"));
  EXPECT_EQ(cap.text(),
            "2025-03-04T01:02:03.000456Z  INFO velvona::api::session: request: api/v1/auth/usage, () "
            "slot=3 path=/tmp/x\n"
            "2025-03-04T01:02:03.000456Z  WARN velvona::api::token_pool: Failed to update heartbeat "
            "for slot 2: disk full\n"
            "2025-03-04T01:02:03.000456Z ERROR _core::api::auth::login: n=1 m=two\n");
}

TEST(LogLine, LevelTextsAreFiveCharacters) {
  // The limit must be Trace here, or the two most detailed rows would give no line.
  Capture cap(plain(Level::Trace));
  const struct {
    Level level;
    const char *text;
  } rows[] = {{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
              {Level::Warn, " WARN"}, {Level::Error, "ERROR"}};
  for (const auto &row : rows) {
    // Removes the previous row's line, so that text() holds just the one under test.
    cap.clear();
    VN_LOG(row.level, "t", "m");
    EXPECT_EQ(cap.text(), std::string("2025-03-04T01:02:03.000456Z ") + row.text + " t: m\n");
  }
}

// Digits below a microsecond are cut off, not rounded: 999999999 nanoseconds give .999999 and
// leave the second alone. Times before 1970 must round down to the earlier second, so one
// microsecond before the epoch reads 23:59:59.999999. The table also holds 29 February of 2000 and
// 2024, and 1900.
TEST(LogLine, Timestamps) {
  const struct {
    std::optional<system_clock::time_point> t;
    const char *text;
  } rows[] = {
      {at(0, 0), "1970-01-01T00:00:00.000000Z"},
      {at(-1, 999999000), "1969-12-31T23:59:59.999999Z"},
      {at(1709164800 + 86399, 1000), "2024-02-29T23:59:59.000001Z"},
      {at(951782400, 0), "2000-02-29T00:00:00.000000Z"},
      {at(1741050123, 999999999), "2025-03-04T01:02:03.999999Z"},
      {at(-2208988800, 0), "1900-01-01T00:00:00.000000Z"},
      {std::nullopt, "<unknown time>"},
  };
  for (const auto &row : rows) EXPECT_EQ(format_timestamp(row.t), row.text);
}

// A failed clock costs only the timestamp; the event itself is still written.
TEST(LogLine, UnreadableClockWritesUnknownTime) {
  Capture cap({Level::Info, false, broken_clock});
  VN_LOG_INFO("velvona::utils", "x");
  EXPECT_EQ(cap.text(), "<unknown time>  INFO velvona::utils: x\n");
}

// Time, level, target, field name and equals sign each get their own start code and reset, while
// the message and field value stay plain. The padding space of INFO lies inside its colour codes.
TEST(LogLine, ColourWrapsEachPart) {
  Capture cap({Level::Info, true, fixed_clock});
  VN_LOG_INFO("velvona::api", "hello", field("k", "v"));
  VN_LOG_ERROR("velvona::api", "bad");
  EXPECT_EQ(cap.text(),
            "\x1b[2m2025-03-04T01:02:03.000456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mvelvona::api:\x1b[0m "
            "hello \x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv\n"
            "\x1b[2m2025-03-04T01:02:03.000456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mvelvona::api:\x1b[0m "
            "bad\n");
}

TEST(LogLine, PrebuiltMessageIsNotFormatted) {
  Capture cap(plain());
  const Field fields[] = {{"code", "7"}};
  // The message is already complete text, so its braces must come out as they are; only the macros
  // format.
  event(Level::Warn, "mqbind::mqclient", "braces {} stay", fields);
  // event() applies the level limit as well, so this Debug event leaves no line.
  event(Level::Debug, "mqbind::mqclient", "dropped");
  EXPECT_EQ(cap.text(), "2025-03-04T01:02:03.000456Z  WARN mqbind::mqclient: braces {} stay code=7\n");
}

TEST(LogLine, NoEscapeWithoutColour) {
  const Field fields[] = {{"a", "1"}};
  // format_line gives the line without the final newline that captured text has.
  const std::string line = format_line(at(0, 0), Level::Warn, "t", "m", fields, false);
  EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z  WARN t: m a=1");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// Colour goes off only for a value that is both non-empty and valid UTF-8; unset, empty and
// malformed values leave it on.
TEST(LogColour, NoColorValues) {
  const struct {
    const char *value;
    bool colour;
  } rows[] = {
      {nullptr, true},        // unset
      {"", true},             // empty
      {"\xff", true},         // not UTF-8
      {"ab\xc3", true},       // truncated sequence
      {"\xc0\x80", true},     // overlong NUL
      {"\xed\xa0\x80", true}, // surrogate
      {"1", false},
      {"0", false},           // any non-empty text switches colour off
      {"\xc3\xa9", false},    // valid two-byte UTF-8
      {"\xf0\x9f\x98\x80", false},
  };
  for (const auto &row : rows)
    EXPECT_EQ(colour_for_no_color(row.value), row.colour) << (row.value ? row.value : "(unset)");
}

TEST(LogFilter, DebugAndTraceDroppedWithoutEvaluatingArguments) {
  Capture cap(plain());
  int evaluated = 0;
  // Counts its own calls, which shows whether a macro evaluated its arguments.
  auto arg = [&] { return ++evaluated; };
  VN_LOG_DEBUG("velvona::api::session", "request: {}", arg());
  VN_LOG_TRACE("mqbind::mqclient", "x {}", arg(), field("f", arg()));
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(evaluated, 0);
  // Shows that the counter does move when an event passes the limit, so the zero above means
  // something.
  VN_LOG_INFO("mqbind::mqclient", "{}", arg());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(LogCapture, NestedCapturesRestoreRouting) {
  Capture outer(plain());
  {
    // The inner scope ends this capture before the next events, which hands routing back to outer.
    Capture inner(plain(Level::Debug));
    VN_LOG_DEBUG("t", "to inner");
    EXPECT_EQ(inner.lines().size(), 1u);
  }
  // The inner Debug limit must be gone with its capture; outer still stops at Info.
  VN_LOG_DEBUG("t", "dropped again");
  VN_LOG_INFO("t", "to outer");
  ASSERT_EQ(outer.lines().size(), 1u);
  EXPECT_EQ(outer.lines()[0], "2025-03-04T01:02:03.000456Z  INFO t: to outer");
}

TEST(LogCapture, ConcurrentEventsStayWholeLines) {
  Capture cap(plain());
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) VN_LOG_INFO("t", "thread {} event {}", t, i, field("i", i));
    });
  // All writers must be finished before the lines are read and counted.
  for (auto &th : threads) th.join();
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  const std::regex shape(R"(2025-03-04T01:02:03\.000456Z  INFO t: thread (\d) event (\d+) i=(\d+))");
  // The next event number expected from each thread. Threads may interleave freely, but the
  // numbers of any one thread must rise by one from 0.
  std::vector<int> next(kThreads, 0);
  for (const auto &line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]++) << "events of one thread out of order";
    // The number in the message and the one in the field come from the same event, so a difference
    // would mean two events were mixed.
    EXPECT_EQ(m[2], m[3]);
  }
}

// The installed output is process-wide and permanent, so each case runs in
// a child process of its own, with standard output sent to a file.
void run_installed_output_case(const char *no_color, bool want_colour) {
  // Must be a writable array, because mkstemp replaces the six X characters in place.
  char path[] = "/tmp/vn_log_test_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // The child writes through the inherited descriptor. Flushing before dup2 keeps text buffered
  // earlier out of the file. _Exit flushes no stdio buffers, so the log lines must have reached
  // the descriptor by then.
  EXPECT_EXIT(
      {
        if (no_color) ::setenv("NO_COLOR", no_color, 1);
        else ::unsetenv("NO_COLOR");
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
        VN_LOG_INFO("t", "before install");
        install_default_output();
        // A second install must keep the first one's colour choice.
        if (want_colour) ::setenv("NO_COLOR", "1", 1);
        else ::unsetenv("NO_COLOR");
        install_default_output();
        VN_LOG_DEBUG("t", "dropped");
        VN_LOG_INFO("velvona::api", "hello", field("n", 5));
        VN_LOG_ERROR("velvona::api", "bad");
        std::_Exit(default_output_installed() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  // The file may arrive in several pieces; reading stops at end of file or on an error.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(path);

  // The installed output uses the real clock, so only the shape of the time can be checked.
  const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  const std::string expected =
      want_colour
          ? "\x1b\\[2m" + ts + "\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m \x1b\\[2mvelvona::api:\x1b\\[0m hello "
                "\x1b\\[3mn\x1b\\[0m\x1b\\[2m=\x1b\\[0m5\n"
                "\x1b\\[2m" + ts + "\x1b\\[0m \x1b\\[31mERROR\x1b\\[0m \x1b\\[2mvelvona::api:\x1b\\[0m bad\n"
          : ts + "  INFO velvona::api: hello n=5\n" + ts + " ERROR velvona::api: bad\n";
  // regex_match must cover the whole output, so the line logged before the install or the dropped
  // Debug line would make it fail.
  EXPECT_TRUE(std::regex_match(out, std::regex(expected))) << "output was:\n" << out;
}

TEST(LogInstalledOutput, ColourPerNoColor) {
  const struct {
    const char *no_color;
    bool colour;
  } rows[] = {{nullptr, true}, {"", true}, {"\xff\xfe", true}, {"1", false}};
  // Each row gets a fresh child, so its first install is not affected by the rows before it.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.no_color ? row.no_color : "(unset)");
    run_installed_output_case(row.no_color, row.colour);
  }
}

}  // namespace
}  // namespace velvona::log
