/*
 * Owns messaging-client map containers and converts between their typed fields and C++ values. An
 * MqContainer holds a byte buffer and the handle of the map built in it, and the two move and die
 * together. Reading goes through read_value, which turns one client field into a value plus flags;
 * fields() and map_fields_as_sent each decide what the flags mean for the list. Writing goes
 * through the container_add functions, which check the map and the name before the client is
 * called.
 */
#include "mqbind/mqcontainer.h"

#include <cstring>
#include <string>

#include "mqbind/lib.h"
#include "mqbind/utils.h"

namespace velvona::bind {

namespace {

// The name as the messaging client wants it: NULL for none. nullopt when
// the name cannot be passed (it holds a NUL character).
struct CName {
  std::optional<std::string> text;
  bool ok = true;
  // Points into text, so the pointer holds only while this CName lives. It is taken afresh at each
  // call because moving a short string changes its address.
  const char *get() const { return text ? text->c_str() : nullptr; }
};
// Callers must test ok: get() returns NULL both for no name and for a name that was refused.
CName c_name(std::optional<std::string_view> name) {
  CName n;
  if (!name) return n;
  n.text = to_cstring(*name);
  n.ok = n.text.has_value();
  return n;
}

// A name that is not valid UTF-8 is reported like a missing one; validate_utf8 returns the error,
// so a set result means bad text.
std::optional<std::string> utf8_name(const char *name) {
  if (!name) return std::nullopt;
  std::string_view v(name);
  if (validate_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A sub-container handed out by a field read belongs to the reader.
void close_sub_container(mqClient_field_t &f) {
  if (f.type == MQCLIENT_MAP || f.type == MQCLIENT_STREAM) {
    mqClient_opaqueContainer sub = f.type == MQCLIENT_MAP ? f.value.map : f.value.stream;
    if (sub) (void)mqClient_container_closeMapStream(&sub);
  }
}

}  // namespace

// A size of 0 is raised to 1, so the client gets a real address. On failure the buffer is freed on
// return and the client's code is handed back.
Result<MqContainer, MqReturnCode> MqContainer::create_map(std::size_t size) {
  ensure_initialized();
  std::vector<char> buffer(size == 0 ? 1 : size, 0);
  mqClient_opaqueContainer map = nullptr;
  int rc = mqClient_container_createMap(&map, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  if (rc != MQCLIENT_OK) return return_code_from_int(rc);
  // Moving the vector keeps its heap block, so the map still lives at the same address.
  return MqContainer(std::move(buffer), map);
}

// The source is left with a null map, so just one of the two destructors closes it.
MqContainer::MqContainer(MqContainer &&o) noexcept
    : buffer_(std::move(o.buffer_)), map_(std::exchange(o.map_, nullptr)) {}

MqContainer &MqContainer::operator=(MqContainer &&o) noexcept {
  if (this != &o) {
    // The old map must be closed before the next line frees the buffer it lives in.
    if (map_) (void)mqClient_container_closeMapStream(&map_);
    buffer_ = std::move(o.buffer_);
    map_ = std::exchange(o.map_, nullptr);
  }
  return *this;
}

MqContainer::~MqContainer() {
  // The map lives in the buffer: close it before the buffer goes.
  if (map_) (void)mqClient_container_closeMapStream(&map_);
}

namespace {

// One field's value as read. Text and bytes without a readable value come
// out empty, with `missing` set; fields of the other types (characters,
// nested maps and streams, destinations, DMF) are `other`, their
// sub-container closed.
struct ReadValue {
  MqFieldValue value;
  bool missing = false;
  bool other = false;
};
ReadValue read_value(mqClient_field_t &f) {
  ReadValue r;
  switch (f.type) {
    case MQCLIENT_BOOL: r.value = f.value.boolean != 0; break;
    case MQCLIENT_UINT8: r.value = f.value.uint8; break;
    case MQCLIENT_INT8: r.value = f.value.int8; break;
    case MQCLIENT_UINT16: r.value = f.value.uint16; break;
    case MQCLIENT_INT16: r.value = f.value.int16; break;
    case MQCLIENT_UINT32: r.value = f.value.uint32; break;
    case MQCLIENT_INT32: r.value = f.value.int32; break;
    case MQCLIENT_UINT64: r.value = f.value.uint64; break;
    case MQCLIENT_INT64: r.value = f.value.int64; break;
    case MQCLIENT_FLOAT: r.value = f.value.float32; break;
    case MQCLIENT_DOUBLE: r.value = f.value.float64; break;
    case MQCLIENT_STRING: {
      std::string text;
      r.missing = true;
      if (f.value.string) {
        // The length bounds the scan and the first NUL ends it: "abc" stored with length 4 gives
        // three characters.
        std::string_view v(f.value.string, strnlen(f.value.string, f.length));
        if (!validate_utf8(v)) {
          text.assign(v);
          r.missing = false;
        }
      }
      r.value = std::move(text);
      break;
    }
    case MQCLIENT_BYTEARRAY: {
      MqBytes bytes;
      if (f.value.bytearray && f.length > 0) bytes.assign(f.value.bytearray, f.value.bytearray + f.length);
      // A null pointer with length 0 is an empty value; a null pointer with length 4 is a missing
      // one.
      r.missing = !f.value.bytearray && f.length > 0;
      r.value = std::move(bytes);
      break;
    }
    case MQCLIENT_NULL: r.value = MqNull{}; break;
    default:
      close_sub_container(f);
      r.other = true;
  }
  return r;
}

}  // namespace

// Rewinds first, so repeated calls start at the first field; the map's read cursor moves although
// the method is const. It stops at the first field marked other and returns what came before. A
// missing text or byte value is kept as an empty one.
std::vector<MqField> MqContainer::fields() const {
  std::vector<MqField> out;
  if (!map_) return out;
  (void)mqClient_container_rewind(map_);
  for (;;) {
    mqClient_field_t f;
    std::memset(&f, 0, sizeof f);
    const char *name = nullptr;
    if (mqClient_container_getNextField(map_, &f, sizeof f, &name) != MQCLIENT_OK) break;
    ReadValue r = read_value(f);
    if (r.other) return out;
    out.push_back(MqField{utf8_name(name), std::move(r.value)});
  }
  return out;
}

// Unlike fields(), skips the fields marked other and gives up on a missing value. An int32, a
// nested map and a string yield two entries here, where fields() yields just the int32. The map is
// borrowed and is not closed.
std::optional<std::vector<MqField>> map_fields_as_sent(mqClient_opaqueContainer map) {
  std::vector<MqField> out;
  (void)mqClient_container_rewind(map);
  while (mqClient_container_hasNextField(map)) {
    mqClient_field_t f;
    std::memset(&f, 0, sizeof f);
    const char *name = nullptr;
    if (mqClient_container_getNextField(map, &f, sizeof f, &name) != MQCLIENT_OK) break;
    ReadValue r = read_value(f);
    if (r.other) continue;
    if (r.missing) return std::nullopt;
    out.push_back(MqField{utf8_name(name), std::move(r.value)});
  }
  return out;
}

// Returns from the calling function on failure and leaves the local n behind for the client call,
// so it must stand directly in the function body. The map is null in a moved-from container.
#define VN_ADD_PROLOGUE(c, name)                          \
  if (!(c).map()) return MqReturnCode::Fail;              \
  CName n = c_name(name);                                 \
  if (!n.ok) return MqReturnCode::Fail

MqReturnCode container_add_bool(MqContainer &c, bool v, std::optional<std::string_view> name) {
  VN_ADD_PROLOGUE(c, name);
  return return_code_from_int(mqClient_container_addBoolean(c.map(), v ? 1 : 0, n.get()));
}

MqReturnCode container_add_int32(MqContainer &c, std::int32_t v,
                                 std::optional<std::string_view> name) {
  VN_ADD_PROLOGUE(c, name);
  return return_code_from_int(mqClient_container_addInt32(c.map(), v, n.get()));
}

MqReturnCode container_add_int64(MqContainer &c, std::int64_t v,
                                 std::optional<std::string_view> name) {
  VN_ADD_PROLOGUE(c, name);
  return return_code_from_int(mqClient_container_addInt64(c.map(), v, n.get()));
}

MqReturnCode container_add_double(MqContainer &c, double v, std::optional<std::string_view> name) {
  VN_ADD_PROLOGUE(c, name);
  return return_code_from_int(mqClient_container_addDouble(c.map(), v, n.get()));
}

MqReturnCode container_add_string(MqContainer &c, std::string_view v,
                                  std::optional<std::string_view> name) {
  VN_ADD_PROLOGUE(c, name);
  auto value = to_cstring(v);
  // Text with a NUL inside is refused, as a C string would end at it.
  if (!value) return MqReturnCode::Fail;
  return return_code_from_int(mqClient_container_addString(c.map(), value->c_str(), n.get()));
}

MqReturnCode container_add_byte_array(MqContainer &c, std::span<const std::uint8_t> v,
                                      std::optional<std::string_view> name) {
  VN_ADD_PROLOGUE(c, name);
  return return_code_from_int(mqClient_container_addByteArray(
      c.map(), v.data(), static_cast<std::uint32_t>(v.size()), n.get()));
}

MqReturnCode container_add_null(MqContainer &c, std::optional<std::string_view> name) {
  VN_ADD_PROLOGUE(c, name);
  return return_code_from_int(mqClient_container_addNull(c.map(), n.get()));
}

#undef VN_ADD_PROLOGUE

std::vector<MqField> container_fields(const MqContainer &c) { return c.fields(); }

}  // namespace velvona::bind
