#pragma once
// The failures the client classes raise on their own (the library's have
// their table in velvona/errors.h). A row: the name, the exception it is
// raised as (one of the module's types, or the host's RuntimeError or
// SystemError), and the text; a `{}` stands for the one detail of that
// failure.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <variant>

#include "velvona/errors.h"

#define VN_CLIENT_TEXTS(X)                                                                  \
  X(NotAuthenticated, AuthError, "Not authenticated")                                       \
  X(ClientBusy, RuntimeError, "Client is busy")                                             \
  X(ClientNotInitialized, RuntimeError, "Client not initialized")                           \
  X(LogoutHeldByCallbacks, RuntimeError,                                                    \
    "Cannot logout: background callbacks still hold a reference")                           \
  X(LogoutHeldByCalls, RuntimeError,                                                        \
    "Cannot logout: concurrent API call(s) still in progress, please retry")                \
  X(RuntimeNotCreated, RuntimeError, "Failed to create runtime: {}")                        \
  X(ThreadNotSpawned, RuntimeError, "failed to spawn thread: {}")                           \
  X(EndedAbnormally, RuntimeError, "asynchronous operation ended abnormally: {}")           \
  X(NoResult, RuntimeError, "operation gave no result")                                     \
  X(RuntimeStopped, RuntimeError,                                                           \
    "Cannot start an asynchronous call: the interpreter is exiting")                         \
  X(NoExceptionSet, SystemError, "attempted to fetch exception but none was set")             \
  X(InvalidQuoteType, VelvonaValueError, "Invalid quote type: {}")                            \
  X(CodeNotInTopic, VelvonaValueError, "Invalid code for a stream topic: {}")                 \
  X(ReceiverError, RuntimeError, "Receiver error: {}")                                        \
  X(NoDefaultAccount, AccountNotProvideError, "{}: no {} account found")                      \
  X(NoDefaultStockOrFutures, AccountNotProvideError, "{}: no stock or futures account found") \
  X(EmptySettlements, ServerError, "Empty settlements response")                              \
  X(OrderNotStockOrFutures, VelvonaTypeError, "order must be StockOrder or FuturesOrder")     \
  X(StatusAccountAndTrade, VelvonaValueError,                                                 \
    "Cannot specify both account and trade \u2014 use one or the other")                     \
  X(StatusNeitherAccountNorTrade, VelvonaValueError, "Must specify either account or trade")  \
  X(NoFuturesAccount, AccountNotProvideError, "No futures account found")                     \
  X(ShareNotPositive, VelvonaValueError, "{}: share must be positive, got {}")                \
  X(PriceNotFinite, VelvonaValueError, "{}: price must be a finite number, got {}")                \
  X(CallbackNotCallable, VelvonaTypeError, "Callback must be callable")                       \
  X(CallbackNotAsync, VelvonaTypeError,                                                       \
    "Callback must be an async function (defined with 'async def')")                          \
  X(DecoratorArity, VelvonaTypeError,                                                         \
    "decorator expects exactly 1 argument (the callback function)")                           \
  X(ContextNotSet, VelvonaValueError, "Context not set. Call set_context() before using bind=True")                \
  X(FetchHeldByCallbacks, RuntimeError,                                                      \
    "Cannot fetch contracts: background callbacks still hold a reference")                   \
  X(FetchHeldByCalls, VelvonaTimeoutError,                                                   \
    "Cannot fetch contracts: {} concurrent API call(s) still in progress after {}ms timeout") \
  X(FetchBudgetExhausted, VelvonaTimeoutError,                                               \
    "fetch_contracts: timeout budget exhausted while waiting for exclusive access")          \
  X(ContractsNotLoaded, VelvonaValueError, "Contracts not loaded. Call fetch_contracts() first.")

namespace velvona::py {

#define VN_CLIENT_TEXT_(name, ...) name,
enum class ClientText { VN_CLIENT_TEXTS(VN_CLIENT_TEXT_) };
#undef VN_CLIENT_TEXT_

// A failure of a call, made without the interpreter so that it can be
// carried from any thread to the one that raises it: a library failure as
// the library words it, or a row of the table above.
class failure {
 public:
  failure(ClientText text, std::string_view detail = {});
  // A text with two details, filled in order.
  failure(ClientText text, std::string_view first, std::string_view second);
  failure(const ClientError &error, std::string_view context);

  // Sets the exception; returns null so that a body can `return f.raise()`.
  // Lock held.
  PyObject *raise() const;

 private:
  struct own {
    ClientText text;
    std::string message;
  };
  std::variant<PythonError, own> v_;
};

// `return raise(ClientText::NotAuthenticated);`
inline PyObject *raise(ClientText text, std::string_view detail = {}) {
  return failure(text, detail).raise();
}

}  // namespace velvona::py
