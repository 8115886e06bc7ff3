/*
 * Turns stream failures into readable text. The kind of a failure picks a template from a table,
 * and error_text::render gets that template with the named fields. Payload bytes are listed in
 * decimal, a marker byte as two hex digits.
 */
#include "velvona/stream/streamErrors.h"

#include "../errorText.h"

namespace velvona::stream {

namespace {

// Keeps just the text of each list entry. The tables are indexed by the number of a kind, so the
// lists must stay in the order of the enums.
#define VN_STREAM_ERROR_TEXT_(name, text) text,
constexpr std::string_view kIndexTexts[] = {VN_MESSAGE_INDEX_ERRORS(VN_STREAM_ERROR_TEXT_)};
constexpr std::string_view kElementTexts[] = {VN_ELEMENT_ERRORS(VN_STREAM_ERROR_TEXT_)};
#undef VN_STREAM_ERROR_TEXT_

std::string hex2(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The high half comes first: 0xc4 gives digits 12 and 4, so "c4".
  return {kDigits[b >> 4], kDigits[b & 15]};
}

}  // namespace

std::string buf_text(std::span<const std::uint8_t> payload) {
  std::string s = "[";
  for (std::size_t k = 0; k < payload.size(); ++k) {
    if (k) s += ", ";
    s += std::to_string(payload[k]);
  }
  s += ']';
  return s;
}

std::string buf_text_capped(std::span<const std::uint8_t> payload, std::size_t shown) {
  if (payload.size() <= shown) return buf_text(payload);
  std::string s = buf_text(payload.first(shown));
  // Goes in before the closing bracket: bytes 1 to 5 with shown = 2 give "[1, 2, ...] (5 bytes)".
  s.insert(s.size() - 1, ", ...");
  s += " (" + std::to_string(payload.size()) + " bytes)";
  return s;
}

std::string MessageIndexError::text() const {
  const std::string_view tmpl = kIndexTexts[static_cast<int>(kind)];
  if (kind != MessageIndexErrorKind::Parse) return std::string(tmpl);
  // Parse is rendered in two steps: position and marker go into an inner text, which then fills
  // the detail field of the template.
  std::string detail = error_text::render(
      kUnknownTypeText, {{"position", std::to_string(position)}, {"marker", hex2(marker)}});
  return error_text::render(tmpl, {{"detail", std::move(detail)}});
}

std::string element_error_text(const ElementFailure& f, std::span<const std::uint8_t> payload) {
  const std::string_view tmpl = kElementTexts[static_cast<int>(f.kind)];
  error_text::Fields fields = {{"offset", std::to_string(f.offset)},
                               {"length", std::to_string(payload.size())},
                               {"marker", hex2(f.marker)},
                               {"value", f.value},
                               {"width", std::string(f.width)},
                               {"reason", f.reason}};
  // Only the marker texts show the payload; it can be long.
  if (tmpl.find("{buf}") != std::string_view::npos) fields.emplace_back("buf", buf_text(payload));
  return error_text::render(tmpl, fields);
}

}  // namespace velvona::stream

namespace velvona::stream {

std::string wrapped_text(std::string_view tmpl, std::string reason) {
  return error_text::render(tmpl, {{"reason", std::move(reason)}});
}

}  // namespace velvona::stream
