/*
 * Maps each ClientText to the exception and wording it is raised with, and does the raising. A
 * failure is worded completely when it is constructed, without touching the interpreter; raise()
 * later only picks the route: a library error, a module type or a host built-in. The header's
 * macro list generates both the enum and the row table, which keeps the two in step.
 */
#include "errors/clientTexts.h"

#include "errors/exceptions.h"

namespace velvona::py {

namespace {

// The exception column: one of the module's types, or one of the host's
// (`builtin` is then the address of its type's global).
struct raised_as {
  ExceptionKind kind;
  // Address of the global, not its value: the global's content is not a compile-time constant, its
  // address is.
  PyObject *const *builtin;
};
constexpr raised_as AuthError_{ExceptionKind::AuthError, nullptr};
constexpr raised_as VelvonaValueError_{ExceptionKind::VelvonaValueError, nullptr};
constexpr raised_as VelvonaTypeError_{ExceptionKind::VelvonaTypeError, nullptr};
// With builtin set, raise() never reads the kind, so the VelvonaError here is only a filler.
constexpr raised_as RuntimeError_{ExceptionKind::VelvonaError, &PyExc_RuntimeError};
constexpr raised_as SystemError_{ExceptionKind::VelvonaError, &PyExc_SystemError};
constexpr raised_as AccountNotProvideError_{ExceptionKind::AccountNotProvideError, nullptr};
constexpr raised_as ServerError_{ExceptionKind::ServerError, nullptr};
constexpr raised_as VelvonaTimeoutError_{ExceptionKind::VelvonaTimeoutError, nullptr};

struct row {
  raised_as exc;
  std::string_view text;
};

#define VN_CLIENT_TEXT_ROW_(name, exc, text) {exc##_, text},
constexpr row kRows[] = {VN_CLIENT_TEXTS(VN_CLIENT_TEXT_ROW_)};
#undef VN_CLIENT_TEXT_ROW_

// The enumerators come from the same list in the same order, so a value is its row's index.
const row &row_of(ClientText t) { return kRows[static_cast<std::size_t>(t)]; }

}  // namespace

namespace {

// The row's text with its `{}`s filled from `details` in order.
std::string fill_text(std::string_view t, std::initializer_list<std::string_view> details) {
  // "{}: share must be positive, got {}" with "buy" and "0" gives "buy: share must be positive,
  // got 0". Only the remaining template is searched, so a "{}" inside a detail stays literal.
  // Details beyond the last placeholder are dropped.
  std::string message;
  for (std::string_view d : details) {
    const auto at = t.find("{}");
    if (at == std::string_view::npos) break;
    message.append(t.substr(0, at)).append(d);
    t.remove_prefix(at + 2);
  }
  message.append(t);
  return message;
}

}  // namespace

failure::failure(ClientText text, std::string_view detail)
    : v_(own{text, fill_text(row_of(text).text, {detail})}) {}

failure::failure(ClientText text, std::string_view first, std::string_view second)
    : v_(own{text, fill_text(row_of(text).text, {first, second})}) {}

failure::failure(const ClientError &error, std::string_view context)
    : v_(library_error_to_pyerr(error, context)) {}

PyObject *failure::raise() const {
  if (const auto *pe = std::get_if<PythonError>(&v_)) return py::raise(*pe);
  const own &o = std::get<own>(v_);
  const row &r = row_of(o.text);
  if (!r.exc.builtin) return py::raise(r.exc.kind, o.message);
  PyErr_SetString(*r.exc.builtin, o.message.c_str());
  return nullptr;
}

}  // namespace velvona::py
