#pragma once
// MqContainer: an owned structured-data map living in a zero-filled buffer
// of its own, so that it can outlive the message it was copied from.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mqClientMsg.h"
#include "mqbind/types.h"

namespace velvona::bind {

class MqContainer {
 public:
  // A new empty map in a buffer of `size` bytes (at least 1), or the
  // messaging client's failure.
  static Result<MqContainer, MqReturnCode> create_map(std::size_t size);

  MqContainer(MqContainer &&o) noexcept;
  MqContainer &operator=(MqContainer &&o) noexcept;
  MqContainer(const MqContainer &) = delete;
  MqContainer &operator=(const MqContainer &) = delete;
  // Closes the map, then frees the buffer it lives in.
  ~MqContainer();

  mqClient_opaqueContainer map() const { return map_; }
  std::size_t buffer_size() const { return buffer_.size(); }

  // Fields in wire order: boolean, the integer kinds, float, double, text,
  // bytes and null keep their kind; the first field of any other type ends
  // the list.
  std::vector<MqField> fields() const;

 private:
  friend class MqMsg;
  MqContainer(std::vector<char> buffer, mqClient_opaqueContainer map)
      : buffer_(std::move(buffer)), map_(map) {}
  std::vector<char> buffer_;
  mqClient_opaqueContainer map_ = nullptr;
};

// The fields of a map that another owner keeps (a received message's
// attachment), read in place and as they were sent: every number keeps
// its kind and width, an empty byte array is empty bytes, and fields of
// the other types (characters, nested maps and streams, destinations) are
// passed over. A name that is not UTF-8 gives a field without a name.
// nullopt when a text has no value or is not UTF-8, or a byte array has a
// length but no bytes.
std::optional<std::vector<MqField>> map_fields_as_sent(mqClient_opaqueContainer map);

// Each adds one field (without a name when `name` is nullopt) and returns
// the messaging client's code, Fail for anything outside 0..8. A name or
// text holding a NUL character is refused with Fail.
MqReturnCode container_add_bool(MqContainer &c, bool v, std::optional<std::string_view> name);
MqReturnCode container_add_int32(MqContainer &c, std::int32_t v,
                                 std::optional<std::string_view> name);
MqReturnCode container_add_int64(MqContainer &c, std::int64_t v,
                                 std::optional<std::string_view> name);
MqReturnCode container_add_double(MqContainer &c, double v, std::optional<std::string_view> name);
MqReturnCode container_add_string(MqContainer &c, std::string_view v,
                                  std::optional<std::string_view> name);
MqReturnCode container_add_byte_array(MqContainer &c, std::span<const std::uint8_t> v,
                                      std::optional<std::string_view> name);
MqReturnCode container_add_null(MqContainer &c, std::optional<std::string_view> name);
std::vector<MqField> container_fields(const MqContainer &c);

}  // namespace velvona::bind
