/*
 * Turns session and client errors into display texts, debug texts and the exception kind and
 * message for Python. Tables expanded from the error lists hold one row per variant alternative,
 * and the index of the active alternative picks the row. Display texts and exception messages are
 * templates that render fills from the fields of the alternative; debug texts list those fields
 * without a template. Compile-time checks tie the tables to the variants, because a shifted row
 * would silently give an error the wrong text.
 */
#include "velvona/errors.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "errorText.h"
#include "velvona/quoted.h"

namespace velvona {

namespace et = velvona::error_text;

namespace error_text {

// Works in one pass: literal text is copied up to each opening brace, then the field's value is
// added. Inserted values are not scanned again, so a brace inside a value stays as it is. With
// code = 5, "error code: {code}" gives "error code: 5". A template has no escape for a literal
// opening brace.
std::string render(std::string_view tmpl, const Fields &fields) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    const std::size_t close = tmpl.find('}', open);
    if (close == std::string_view::npos) throw std::logic_error("unclosed placeholder in error text");
    const std::string_view name = tmpl.substr(open + 1, close - open - 1);
    bool found = false;
    for (const auto &[field, value] : fields) {
      // The first match wins, so a variant's own field called context or display hides the common
      // one that to_python_error appends after it.
      if (field == name) {
        out += value;
        found = true;
        break;
      }
    }
    if (!found) throw std::logic_error("error text names no field " + std::string(name));
    i = close + 1;
  }
  return out;
}

std::string quote(std::string_view text) { return velvona::quoted(text); }

}  // namespace error_text

namespace {

#define VN_EXCEPTION_NAME_(name, ...) #name,
constexpr std::string_view kExceptionNames[] = {VN_EXCEPTION_KINDS(VN_EXCEPTION_NAME_)};
#undef VN_EXCEPTION_NAME_
// to_string indexes the names by the kind's value, so the counts must agree.
static_assert(std::size(kExceptionNames) == kExceptionKindCount);

// The exception column of a row; `ByCause` defers to the inner error.
#define VN_EXCEPTION_CONST_(name, ...) \
  [[maybe_unused]] constexpr std::optional<ExceptionKind> vn_exc_##name = ExceptionKind::name;
// These constants let a row macro turn its exception column into a value by token pasting. ByCause
// is no exception kind, so it gets its own constant, the empty optional.
VN_EXCEPTION_KINDS(VN_EXCEPTION_CONST_)
#undef VN_EXCEPTION_CONST_
[[maybe_unused]] constexpr std::optional<ExceptionKind> vn_exc_ByCause = std::nullopt;

// One table line: `text` is the display template and `message` the exception's template, which may
// also name context and display.
struct Row {
  std::string_view name;
  std::string_view text;
  std::optional<ExceptionKind> exception;
  std::string_view message;
};

#define VN_ROW_(name, text, exc, message) {#name, text, vn_exc_##exc, message},
constexpr Row kSessionRows[] = {VN_SESSION_ERRORS(VN_ROW_)};
constexpr Row kClientRows[] = {VN_CLIENT_ERRORS(VN_ROW_)};
#undef VN_ROW_

// Overrides the general session row for a reply that carries exactly this code.
struct StatusRow {
  std::uint32_t code;
  ExceptionKind exception;
  std::string_view message;
};
#define VN_STATUS_ROW_(code, exc, message) {code, ExceptionKind::exc, message},
constexpr StatusRow kStatusRows[] = {VN_STATUS_ERRORS(VN_STATUS_ROW_)};
#undef VN_STATUS_ROW_

// A missing or extra row stops the build here, before an index could reach past the table.
static_assert(std::size(kSessionRows) == std::variant_size_v<SessionError::Value>);
static_assert(std::size(kClientRows) == std::variant_size_v<ClientError::Value>);

// The variant alternatives must sit in the order of their rows, since the
// kind of an error is its alternative's index.
template <class V, class T, std::size_t I = 0> constexpr std::size_t index_of() {
  // Counts up from the first alternative; a type that the variant lacks runs past its end and
  // fails to compile.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>) {
    return I;
  } else {
    return index_of<V, T, I + 1>();
  }
}
// Only the alternatives named here are pinned, so compare the order of the others by hand when a
// list changes.
static_assert(index_of<SessionError::Value, SessionError::RequestTimeout>() ==
              static_cast<std::size_t>(SessionError::Kind::RequestTimeout));
static_assert(index_of<SessionError::Value, SessionError::Interrupted>() ==
              static_cast<std::size_t>(SessionError::Kind::Interrupted));
static_assert(index_of<ClientError::Value, ClientError::CachePermissionError>() ==
              static_cast<std::size_t>(ClientError::Kind::CachePermissionError));
static_assert(index_of<ClientError::Value, ClientError::ArgumentTooLong>() ==
              static_cast<std::size_t>(ClientError::Kind::ArgumentTooLong));
static_assert(index_of<ClientError::Value, ClientError::Unsubscribe>() ==
              static_cast<std::size_t>(ClientError::Kind::Unsubscribe));
static_assert(index_of<ClientError::Value, ClientError::ConnectFailed>() ==
              static_cast<std::size_t>(ClientError::Kind::ConnectFailed));
static_assert(index_of<ClientError::Value, ClientError::MalformedSecretKey>() ==
              static_cast<std::size_t>(ClientError::Kind::MalformedSecretKey));

}  // namespace

std::string_view to_string(ExceptionKind kind) { return kExceptionNames[static_cast<int>(kind)]; }

std::string_view to_string(RecvError e) {
  return e == RecvError::Closed ? "receive from a closed channel"
                                : "receive from a half closed channel";
}

std::string DecodeFailure::debug() const {
  // Without a debug form of its own the failure shows its text quoted; a given debug form is
  // passed on as it stands.
  return debug_text.empty() ? et::quote(text) : debug_text;
}

std::string_view SessionError::name() const { return kSessionRows[value_.index()].name; }

std::string SessionError::display() const {
  return std::visit(
      [&](const auto &v) {
        // Template and fields both come from the active alternative. A template that names a field
        // the alternative lacks throws from here.
        return et::render(kSessionRows[value_.index()].text, et::display_fields(v));
      },
      value_);
}

std::string SessionError::debug() const {
  return std::visit([&](const auto &v) { return et::debug_struct(name(), v); }, value_);
}

std::string_view ClientError::name() const { return kClientRows[value_.index()].name; }

std::string ClientError::display() const {
  return std::visit(
      [&](const auto &v) {
        return et::render(kClientRows[value_.index()].text, et::display_fields(v));
      },
      value_);
}

std::string ClientError::debug() const {
  return std::visit([&](const auto &v) { return et::debug_struct(name(), v); }, value_);
}

// The client row decides if it names an exception; otherwise the wrapped session error does, first
// by its reply code and then by its own row.
PythonError to_python_error(const ClientError &error, std::string_view context) {
  // Every message may name the context and the whole display text besides
  // the fields of its own variant.
  const auto with_common = [&](et::Fields fields) {
    fields.emplace_back("context", std::string(context));
    // This is the outer error's display text, even when the other fields come from the inner
    // session error.
    fields.emplace_back("display", error.display());
    return fields;
  };

  const Row &row = kClientRows[error.value().index()];
  if (row.exception) {
    const auto fields = with_common(
        std::visit([](const auto &v) { return et::display_fields(v); }, error.value()));
    return {*row.exception, et::render(row.message, fields)};
  }

  // A session failure: its own row decides, and for a reply status the
  // status rows come first.
  const SessionError &inner = error.get_if<ClientError::Session>()->source;
  const auto fields =
      with_common(std::visit([](const auto &v) { return et::display_fields(v); }, inner.value()));
  if (const auto *resp = inner.get_if<SessionError::RequestResp>()) {
    for (const StatusRow &s : kStatusRows) {
      // A code without a status row leaves the loop and gets the general row below.
      if (s.code == resp->code) return {s.exception, et::render(s.message, fields)};
    }
  }
  const Row &inner_row = kSessionRows[inner.value().index()];
  // Session rows must name a real exception: there is no further cause to defer to, and the
  // optional is read unchecked.
  return {*inner_row.exception, et::render(inner_row.message, fields)};
}

}  // namespace velvona
