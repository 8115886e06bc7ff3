#pragma once
// The reply envelope every broker reply is wrapped in, and the order in
// which it is read: the status first (the header), then either the typed
// envelope with the operation's payload record (status code 200) or the
// error body (any other code). Each pass reads the whole reply afresh; a
// reply that the typed envelope reads whole with status 200 needs only
// that pass (read_reply).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "velvona/codec/record.h"

namespace velvona::codec {

// The free-form `detail` of a status or error record, stored rendered as
// one text: nil is none; a text is itself (an empty text stays a text); an
// array's elements in value text form joined by kDetailArrayJoin; a map's
// entries as "key: value" joined by kDetailMapJoin; an empty array or map
// is none.
inline constexpr std::string_view kDetailArrayJoin = ", ";
inline constexpr std::string_view kDetailMapJoin = "; ";
inline constexpr std::string_view kDetailExpected = "a string, array, or null";

struct StatusDetail {
  static bool read(Reader& r, std::optional<std::string>& out);
};

struct ResponseStatus {
  std::uint32_t status_code = 0;
  std::optional<std::string> detail;
};
constexpr auto codec_record(ResponseStatus*) {
  return record<ResponseStatus>("ResponseStatus",
                                field<&ResponseStatus::status_code>("status_code"),
                                field<&ResponseStatus::detail, StatusDetail>("detail", kDefaulted));
}

// Read first: every key but `status` is skipped whole.
struct ResponseHeader {
  ResponseStatus status;
};
constexpr auto codec_record(ResponseHeader*) {
  return record<ResponseHeader>("ResponseHeader", field<&ResponseHeader::status>("status"));
}

// The typed envelope; failure texts name `Response` whatever T is.
template <class T>
struct Response {
  ResponseStatus status;
  T response{};
};
template <class T>
constexpr auto codec_record(Response<T>*) {
  return record<Response<T>>("Response", field<&Response<T>::status>("status"),
                             field<&Response<T>::response>("response"));
}

struct ErrorResponse {
  std::optional<std::string> detail;
};
constexpr auto codec_record(ErrorResponse*) {
  return record<ErrorResponse>("ErrorResponse",
                               field<&ErrorResponse::detail, StatusDetail>("detail", kDefaulted));
}

struct ResponseErrorBody {
  std::optional<ErrorResponse> response;
};
constexpr auto codec_record(ResponseErrorBody*) {
  return record<ResponseErrorBody>("ResponseErrorBody",
                                   field<&ResponseErrorBody::response>("response", kDefaulted));
}

DecodeResult<ResponseHeader> decode_response_header(std::span<const std::uint8_t> bytes);
DecodeResult<ResponseErrorBody> decode_error_body(std::span<const std::uint8_t> bytes);
template <class T>
DecodeResult<Response<T>> decode_response(std::span<const std::uint8_t> bytes,
                                          const std::shared_ptr<const void>* owner = nullptr) {
  if (!owner) return decode<Response<T>>(bytes);
  Response<T> out{};
  DecodeError err;
  if (decode(bytes, *owner, out, err)) return DecodeResult<Response<T>>(std::move(out));
  return DecodeResult<Response<T>>(std::move(err));
}

// A reply whose status code is not 200, with the detail chosen from the
// error body's `response.detail`, else the header's `status.detail`, else
// "no detail".
struct ReplyError {
  std::uint32_t code = 0;
  std::string detail;
};

// The header or, after status 200, the typed envelope did not decode.
// `in_header` tells the caller to log the raw reply (render_value_text).
struct ReplyDecodeFailure {
  DecodeError error;
  bool in_header = false;
};

template <class T>
using Reply = std::variant<Response<T>, ReplyError, ReplyDecodeFailure>;

// The error side of a reply whose header read with a code other than 200.
ReplyError reply_error(std::span<const std::uint8_t> bytes, const ResponseHeader& header);

// A reply map that reads whole as the typed envelope with status 200 is
// what the header-first order gives too (the typed envelope reads the
// status the header does, and every entry the header pass skips), so it is
// taken after that one pass: a large reply is then not walked twice. Any
// other reply (an array among them, which the one-field header refuses)
// takes the header first, for its failure or its error body.
// `owner`, when given, keeps `bytes` alive for what the payload keeps of
// them (a column table holds the reply instead of copying it).
template <class T>
Reply<T> read_reply(std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>* owner = nullptr) {
  if (!bytes.empty() && family_of(bytes[0]) == Family::Map) {
    auto typed = decode_response<T>(bytes, owner);
    if (typed && typed.value().status.status_code == 200) return std::move(typed).value();
  }
  auto header = decode_response_header(bytes);
  if (!header) return ReplyDecodeFailure{header.take_error(), true};
  if (header.value().status.status_code != 200) return reply_error(bytes, header.value());
  auto typed = decode_response<T>(bytes, owner);
  if (!typed) return ReplyDecodeFailure{typed.take_error(), false};
  return std::move(typed).value();
}

}  // namespace velvona::codec
