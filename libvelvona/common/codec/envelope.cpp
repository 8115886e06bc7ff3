/*
 * Reduces the detail of a reply's status, which may arrive as nil, text, an array or a map, to one
 * optional string, and builds the error reported for a failed request. Containers are flattened by
 * rendering each element in turn through the same reader. The reply error takes its code from the
 * header alone, while its text comes from the body if that decodes and has a detail, then from the
 * header, then from a fixed phrase.
 */
#include "velvona/codec/envelope.h"

#include "velvona/codec/value.h"

namespace velvona::codec {

bool StatusDetail::read(Reader& r, std::optional<std::string>& out) {
  Head h;
  if (!r.head(h)) return false;
  switch (h.fam) {
    case Family::Nil:
      out.reset();
      return true;
    case Family::Str:
      if (!utf8_check(h.data, h.len)) return r.utf8_error(h);
      out.emplace(h.bytes());
      return true;
    case Family::Array: {
      if (!r.enter()) return false;
      // Text is gathered locally and moved to out only after the whole array has been read, so a
      // failure midway leaves out as it was. An empty array counts as no detail.
      std::string text;
      for (std::uint32_t k = 0; k < h.len; ++k) {
        if (k) text += kDetailArrayJoin;
        if (!render_value(r, text)) return false;
      }
      r.leave();
      if (h.len == 0) {
        out.reset();
      } else {
        out = std::move(text);
      }
      return true;
    }
    case Family::Map: {
      if (!r.enter()) return false;
      std::string text;
      for (std::uint32_t k = 0; k < h.len; ++k) {
        if (k) text += kDetailMapJoin;
        std::string_view key;
        // Keys must be text and are added without quotes, while values may be of any kind: {"a":
        // 1} becomes "a: 1".
        if (!read_text_view(r, key, "a string")) return false;
        text += key;
        text += ": ";
        if (!render_value(r, text)) return false;
      }
      r.leave();
      if (h.len == 0) {
        out.reset();
      } else {
        out = std::move(text);
      }
      return true;
    }
    case Family::Ext:
      if (!r.enter()) return false;
      return r.invalid_type(h, kDetailExpected);
    default:
      return r.invalid_type(h, kDetailExpected);
  }
}

DecodeResult<ResponseHeader> decode_response_header(std::span<const std::uint8_t> bytes) {
  return decode<ResponseHeader>(bytes);
}

DecodeResult<ResponseErrorBody> decode_error_body(std::span<const std::uint8_t> bytes) {
  return decode<ResponseErrorBody>(bytes);
}

ReplyError reply_error(std::span<const std::uint8_t> bytes, const ResponseHeader& header) {
  ReplyError e;
  e.code = header.status.status_code;
  // The error body never makes a failed request worse: when it does not
  // decode, the header's detail stands.
  auto body = decode_error_body(bytes);
  if (body && body.value().response && body.value().response->detail) {
    e.detail = *body.value().response->detail;
  } else if (header.status.detail) {
    e.detail = *header.status.detail;
  } else {
    e.detail = "no detail";
  }
  return e;
}

}  // namespace velvona::codec
