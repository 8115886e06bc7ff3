#include "velvona/log.h"

#include <cstdio>
#include <cstdlib>

namespace velvona::log {

namespace {
// Above every level: nothing is written until an output exists.
constexpr int kOff = static_cast<int>(Level::Error) + 1;
}  // namespace

namespace detail {
std::atomic<int> g_threshold{kOff};
}  // namespace detail

namespace {

// Routing state. The installed output never changes once set; captures
// stack on top of it. Any thread; takes g_mu.
std::mutex g_mu;
bool g_installed = false;
bool g_colour = true;
Capture *g_capture = nullptr;

std::optional<std::chrono::system_clock::time_point> wall_clock() {
  // The system clock of the standard library cannot report failure, so read
  // the OS clock directly: a failed read must show as "<unknown time>".
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  auto d = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

// Days since 1970-01-01 to a proleptic Gregorian date (valid for any day
// count in range; the era arithmetic keeps negative days correct).
void civil_from_days(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// A valid UTF-8 sequence: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool valid_utf8(const unsigned char *s) {
  while (*s) {
    unsigned c = *s;
    int n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++s;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (int i = 1; i <= n; ++i) {
      if ((s[i] & 0xC0) != 0x80) return false;  // also stops at the NUL
      cp = (cp << 6) | (s[i] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    s += n + 1;
  }
  return true;
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

void write_stdout(std::string_view line) {
  // One fwrite per line keeps a line whole against other stdio writers;
  // the flush makes the output line-buffered whatever stdout is.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

namespace {

const Field &deref(const Field &f) { return f; }
const Field &deref(const Field *f) { return *f; }

template <class Fields>
std::string build_line(std::optional<std::chrono::system_clock::time_point> t, Level level,
                       std::string_view target, std::string_view message, const Fields &fields,
                       bool colour) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  auto styled = [&](std::string_view style, std::string_view text) {
    if (colour) out += style;
    out += text;
    if (colour) out += kReset;
  };
  styled(kDim, format_timestamp(t));
  out += ' ';
  styled(level_colour(level), level_text(level));
  out += ' ';
  if (colour) out += kDim;
  out += target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += message;
  bool first = message.empty();
  for (const auto &item : fields) {
    const Field &f = deref(item);
    if (!first) out += ' ';
    first = false;
    styled(kItalic, f.name);
    styled(kDim, "=");
    out += f.value;
  }
  out += '\n';
  return out;
}

}  // namespace

// Gives the routing code access to Capture's private members.
struct Router {
  static void push(Capture *c) {
    std::lock_guard lock(g_mu);
    c->previous_ = g_capture;
    c->previous_threshold_ = detail::g_threshold.load(std::memory_order_relaxed);
    g_capture = c;
    detail::g_threshold.store(static_cast<int>(c->options_.max_level), std::memory_order_relaxed);
  }
  static void pop(Capture *c) {
    std::lock_guard lock(g_mu);
    // Captures end in reverse order of creation in practice; should one end
    // out of order, unlink it wherever it sits.
    if (g_capture == c) {
      g_capture = c->previous_;
      detail::g_threshold.store(c->previous_threshold_, std::memory_order_relaxed);
      return;
    }
    for (Capture *p = g_capture; p; p = p->previous_) {
      if (p->previous_ == c) {
        p->previous_ = c->previous_;
        p->previous_threshold_ = c->previous_threshold_;
        return;
      }
    }
  }
  template <class Fields>
  static void route(Level level, std::string_view target, std::string_view message,
                    const Fields &fields) {
    std::lock_guard lock(g_mu);
    if (Capture *c = g_capture) {
      if (static_cast<int>(level) < static_cast<int>(c->options_.max_level)) return;
      auto clock = c->options_.clock ? c->options_.clock : wall_clock;
      std::string line = build_line(clock(), level, target, message, fields, c->options_.colour);
      c->append(line);
      return;
    }
    if (!g_installed || level < Level::Info) return;
    std::string line = build_line(wall_clock(), level, target, message, fields, g_colour);
    write_stdout(line);
  }
};

std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

bool colour_for_no_color(const char *no_color) noexcept {
  if (no_color == nullptr || *no_color == '\0') return true;
  return !valid_utf8(reinterpret_cast<const unsigned char *>(no_color));
}

void install_default_output() noexcept {
  std::lock_guard lock(g_mu);
  if (g_installed) return;
  g_colour = colour_for_no_color(std::getenv("NO_COLOR"));
  g_installed = true;
  // A live capture keeps its own level; the output takes effect behind it.
  if (!g_capture) detail::g_threshold.store(static_cast<int>(Level::Info), std::memory_order_relaxed);
}

bool default_output_installed() noexcept {
  std::lock_guard lock(g_mu);
  return g_installed;
}

std::string format_timestamp(std::optional<std::chrono::system_clock::time_point> t) {
  if (!t) return "<unknown time>";
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t->time_since_epoch()).count();
  // Floor division so that instants before 1970 still read forward.
  constexpr std::int64_t kPerDay = 86400LL * 1000000LL;
  std::int64_t days = us / kPerDay;
  std::int64_t rem = us % kPerDay;
  if (rem < 0) {
    rem += kPerDay;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  if (year < 0 || year > 9999) return "<unknown time>";
  const std::int64_t secs = rem / 1000000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year, month, day, secs / 3600,
                     secs / 60 % 60, secs % 60, rem % 1000000);
}


std::string format_line(std::optional<std::chrono::system_clock::time_point> t, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool colour) {
  std::string line = build_line(t, level, target, message, fields, colour);
  line.pop_back();
  return line;
}

void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) noexcept {
  if (!enabled(level)) return;
  try {
    Router::route(level, target, message, fields);
  } catch (...) {
    // Out of memory while building the line: the event is lost.
  }
}

namespace detail {

void write_collected(Level level, std::string_view target, fmt::string_view format,
                     fmt::format_args args, const std::vector<const Field *> &fields) noexcept {
  try {
    fmt::memory_buffer message;
    fmt::vformat_to(fmt::appender(message), format, args);
    Router::route(level, target, std::string_view(message.data(), message.size()), fields);
  } catch (...) {
    // A format error cannot happen after the compile-time check; out of
    // memory loses the event.
  }
}

}  // namespace detail

Capture::Capture() : Capture(Options{}) {}

Capture::Capture(Options options) : options_(options) { Router::push(this); }

Capture::~Capture() { Router::pop(this); }

std::string Capture::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text_.size()) {
    std::size_t nl = text_.find('\n', start);
    if (nl == std::string::npos) nl = text_.size();
    out.emplace_back(text_, start, nl - start);
    start = nl + 1;
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

void Capture::append(std::string_view line) {
  std::lock_guard lock(mu_);
  text_ += line;
}

}  // namespace velvona::log
