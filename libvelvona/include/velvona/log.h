#pragma once

// The one logging facility of the core library and the Python-facing
// component. An event has a level, a target naming the emitting module
// ("velvona::api::session", "_core::api::auth::login"), a message and
// optional name=value fields, and becomes exactly one line:
//
//   2025-03-04T01:02:03.000456Z  INFO velvona::api::session: message a=1 b=x
//
// Call sites use the macros at the end of this header. They test the level
// before evaluating any argument, so a filtered event costs one relaxed
// atomic load and formats nothing:
//
//   VN_LOG_INFO("velvona::api::token_pool", "Found cached token from slot {}, verifying...", n);
//   VN_LOG_WARN("velvona::api", "dropped message", velvona::log::field("topic", topic));
//
// Trailing arguments made with `field` become the event's fields; the other
// arguments fill the message's "{}" placeholders. Until an output is
// installed every event is dropped.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velvona::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The five-character level text: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level) noexcept;

// One name=value pair of an event. The name must outlive the log statement
// (a literal in practice); the value is formatted when the field is made,
// which happens only when the event passes the level filter.
struct Field {
  std::string_view name;
  std::string value;
};

template <class T>
Field field(std::string_view name, const T &value) {
  return Field{name, fmt::format("{}", value)};
}

// Installs the process-wide output: standard output, one flushed line per
// event, maximum level INFO, ANSI colour unless NO_COLOR holds a non-empty
// value. Installed once per process; a later call keeps the first output
// (and its colour choice) and does nothing. Never throws.
void install_default_output() noexcept;
bool default_output_installed() noexcept;

// The colour rule for a NO_COLOR value (nullptr when the variable is unset):
// colour stays on unless the value is non-empty valid UTF-8.
bool colour_for_no_color(const char *no_color) noexcept;

// Reads the wall clock; nullopt when it cannot be read. Tests substitute a
// fixed clock through Capture.
using Clock = std::optional<std::chrono::system_clock::time_point> (*)();

// "2025-03-04T01:02:03.000456Z", fraction truncated to microseconds;
// "<unknown time>" for nullopt or a year outside 0000..9999.
std::string format_timestamp(std::optional<std::chrono::system_clock::time_point> t);

// Builds one line, without the newline, exactly as the output writes it.
std::string format_line(std::optional<std::chrono::system_clock::time_point> t, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool colour);

// Test hook: while alive, every event goes to an in-memory buffer instead of
// the installed output (or instead of nowhere, before installation). Captures
// nest; the innermost wins and the previous routing returns on destruction.
// A capture may lower the maximum level to see DEBUG or TRACE events that
// the real output always drops.
class Capture {
 public:
  struct Options {
    Level max_level = Level::Info;
    bool colour = false;
    Clock clock = nullptr;  // nullptr: the real wall clock
  };
  Capture();
  explicit Capture(Options options);
  ~Capture();
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  // Every line so far, each ending in "\n".
  std::string text() const;
  std::vector<std::string> lines() const;  // without the newlines
  void clear();

 private:
  friend struct Router;
  void append(std::string_view line);
  Options options_;
  Capture *previous_ = nullptr;
  int previous_threshold_ = 0;
  mutable std::mutex mu_;
  std::string text_;
};

// One event with an already built message, for callers that forward text
// from elsewhere (no placeholders are read). Filtered like the macros.
void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields = {}) noexcept;

namespace detail {

// The lowest level that is written; above Error means "write nothing".
extern std::atomic<int> g_threshold;

inline void collect(std::vector<const Field *> &out, const Field &f) { out.push_back(&f); }
template <class T>
void collect(std::vector<const Field *> &, const T &) {}

void write_collected(Level level, std::string_view target, fmt::string_view format,
                     fmt::format_args args, const std::vector<const Field *> &fields) noexcept;

// Field arguments are also handed to the formatter, which ignores arguments
// that no placeholder names; that keeps the compile-time check of the
// format string over the whole argument list.
template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args &&...args) noexcept {
  try {
    std::vector<const Field *> fields;
    (collect(fields, args), ...);
    write_collected(level, target, format, fmt::make_format_args(args...), fields);
  } catch (...) {
    // An event that cannot be built (out of memory) is lost, never thrown
    // into the caller.
  }
}

}  // namespace detail

inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) >= detail::g_threshold.load(std::memory_order_relaxed);
}

}  // namespace velvona::log

template <>
struct fmt::formatter<velvona::log::Field> {
  constexpr auto parse(fmt::format_parse_context &ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const velvona::log::Field &f, Ctx &ctx) const {
    return fmt::format_to(ctx.out(), "{}={}", f.name, f.value);
  }
};

#define VN_LOG(level, target, ...)                                        \
  do {                                                                    \
    if (::velvona::log::enabled(level))                                   \
      ::velvona::log::detail::emit((level), (target), __VA_ARGS__);       \
  } while (0)

#define VN_LOG_TRACE(target, ...) VN_LOG(::velvona::log::Level::Trace, target, __VA_ARGS__)
#define VN_LOG_DEBUG(target, ...) VN_LOG(::velvona::log::Level::Debug, target, __VA_ARGS__)
#define VN_LOG_INFO(target, ...) VN_LOG(::velvona::log::Level::Info, target, __VA_ARGS__)
#define VN_LOG_WARN(target, ...) VN_LOG(::velvona::log::Level::Warn, target, __VA_ARGS__)
#define VN_LOG_ERROR(target, ...) VN_LOG(::velvona::log::Level::Error, target, __VA_ARGS__)
