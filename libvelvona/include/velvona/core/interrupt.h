#pragma once

// How a blocking caller's long wait gives its caller the chance to give up.
// While an InterruptProbe is installed on a thread, a wait of that thread
// that may be long (a request waiting for its reply) wakes every
// kInterruptSlice and asks the probe; a probe that answers true ends the
// wait as if its time were up, and the operation reports Interrupted. The
// Python layer installs one that runs the interpreter's signal handlers, so
// that Ctrl-C ends a call within a slice rather than after its time-out.
//
//   InterruptProbe probe(&check_signals, &state);   // this thread only
//   ... a request's wait: if (InterruptProbe::ask()) give up ...

#include <chrono>

namespace velvona {

inline constexpr std::chrono::milliseconds kInterruptSlice{50};

class InterruptProbe {
 public:
  using Fn = bool (*)(void *ctx);
  // Installs `fn` on the calling thread for the scope; nests (the inner one
  // is asked while it lives).
  InterruptProbe(Fn fn, void *ctx) noexcept;
  ~InterruptProbe();
  InterruptProbe(const InterruptProbe &) = delete;
  InterruptProbe &operator=(const InterruptProbe &) = delete;

  // Whether the calling thread has a probe.
  static bool installed() noexcept;
  // The calling thread's probe's answer; false without one.
  static bool ask();

 private:
  Fn fn_;
  void *ctx_;
  InterruptProbe *prev_;
};

}  // namespace velvona
