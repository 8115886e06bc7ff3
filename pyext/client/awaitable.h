#pragma once
// The awaitable bridge of VelvonaAsync: an asynchronous operation completes
// an asyncio future created on the caller's running loop, in the caller's
// context. On a loop that can watch a file descriptor the operation runs on
// the loop's own thread, through the loop's queue (loopQueue.h): it is
// started inside the call that makes the future, resumed there when its
// reply comes, and completes the future at once. On any other loop it runs
// on the one shared runtime of the process and completes the future
// through the loop's call_soon_threadsafe. Cancelling the future
// cancels the operation at its next suspension point; a result that
// arrives for a cancelled future is dropped. A completion the loop refuses
// to schedule (it was closed meanwhile) is logged and set on the future
// directly, so that the future never stays pending.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <functional>
#include <memory>

#include "velvona/core/runtime.h"

namespace velvona::py {

// The runtime every VelvonaAsync shares: created on first use, with the
// default number of workers, kept for the life of the process. Its workers
// are ended by an exit hook of the interpreter, before it finalizes; a call
// made after that raises. Lock held.
Runtime &shared_runtime();

// Registers that exit hook. Module execution; lock held; -1 with the error
// set on failure.
int register_runtime_exit_hook();

// The executor an operation runs on and its cancellation signal: the
// signal is only touched there, where the operation itself runs, one
// handler at a time. On the runtime's workers that takes a strand of its
// own; a loop's queue runs its handlers one at a time already (on the
// loop's thread, or serialised by the queue when they go to the workers),
// so an operation there runs on the queue's executor, without a strand's
// hand-off per step. Any thread may ask for the cancellation.
struct OpCancel {
  explicit OpCancel(asio::any_io_executor ex) : exec(std::move(ex)) {}
  // A strand of `ex`, for an executor that may run handlers at once.
  static asio::any_io_executor serialised(const asio::any_io_executor &ex) {
    return asio::make_strand(ex);
  }
  asio::any_io_executor exec;
  asio::cancellation_signal signal;
  // On `exec` only. The operation's completion calls it: a cancellation that
  // arrives later must not reach into the finished operation's state,
  // which the signal would otherwise still point at.
  bool finished = false;
  void finish() {
    finished = true;
    signal.slot().clear();
  }
  static void cancel(const std::shared_ptr<OpCancel> &self) {
    asio::post(self->exec, [self] {
      if (!self->finished) self->signal.emit(asio::cancellation_type::terminal);
    });
  }
};

// What an operation hands back: called once with the interpreter lock held
// (on the loop's thread, or on a runtime worker), it returns the result as
// a new reference, or null with the exception set.
using Converter = std::function<PyObject *()>;

// The future of `op` (new reference), or null with the error set when the
// calling thread runs no event loop or the shared runtime has stopped (the
// operation is then never started). The future is completed from a handler
// posted to the operation's executor, never from inside its coroutine frame.
// Lock held.
PyObject *make_awaitable(asio::awaitable<Converter> op);

class LoopQueue;
// The queue of the calling thread's running loop, made on first use; null
// with the error set on failure, null without one when the loop keeps the
// worker road (the tests' probes). Lock held.
std::shared_ptr<LoopQueue> running_loop_queue();

}  // namespace velvona::py
