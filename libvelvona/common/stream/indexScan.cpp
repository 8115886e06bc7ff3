/*
 * Checks the array header at the start of a payload against the form the caller expects and
 * returns the header's length in bytes, which is where the first element begins.
 */
#include "velvona/stream/indexScan.h"

namespace velvona::stream::detail {

std::size_t scan_header(std::span<const std::uint8_t> payload, HeaderForm header, std::size_t count,
                        MessageIndexError& err) {
  const std::uint8_t* p = payload.data();
  const std::size_t size = payload.size();
  switch (header) {
    case HeaderForm::Array16Counted:
      // Bytes dc 00 14 give (0 << 8) | 20 = 20, which must equal count. A payload under 3 bytes is
      // a format error here, while Array16 reports it as an unexpected end.
      if (size < 3 || p[0] != 0xdc || ((std::size_t{p[1]} << 8) | p[2]) != count) {
        return refuse(err, Kind::InvalidFormat);
      }
      return 3;
    case HeaderForm::Array16Loose:
      if (size == 0 || p[0] != 0xdc) return refuse(err, Kind::InvalidFormat);
      return 3;
    case HeaderForm::Array16:
      if (size == 0) return refuse(err, Kind::UnexpectedEnd);
      if (p[0] != 0xdc) return refuse(err, Kind::InvalidFormat);
      if (size < 3) return refuse(err, Kind::UnexpectedEnd);
      return 3;
    case HeaderForm::FixArray:
      if (size == 0) return refuse(err, Kind::UnexpectedEnd);
      // The count sits in the low bits of the single header byte: for 5 elements the byte must be
      // 0x90 | 5 = 0x95.
      if (p[0] != (0x90 | count)) return refuse(err, Kind::InvalidFormat);
      return 1;
  }
  return refuse(err, Kind::InvalidFormat);
}

}  // namespace velvona::stream::detail
