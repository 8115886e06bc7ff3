/*
 * Wraps one message in either of two forms. A live message owns a client handle, and its getters
 * and setters go through the client; a detached reply has a null handle and keeps topic,
 * correlation id and attachment in one heap block. The getters for those three look at the
 * detached block first. The user-property map is a cached handle that belongs to the message:
 * wrap_received looks it up, set_user_prop creates it when needed, and get_user_prop renews it
 * when a lookup fails.
 */
#include "mqbind/mqmsg.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "mqbind/lib.h"
#include "mqbind/utils.h"
#include "velvona/log.h"

namespace velvona::bind {

namespace {

constexpr const char *kTarget = "mqbind::mqmsg";
// Size asked of the messaging client for a new user-property map.
constexpr std::uint32_t kUserPropMapSize = 16;
constexpr std::size_t kMinCopyBuffer = 1024;

// "Some(Ok)" for a known code, "None" otherwise.
std::string optional_code(int rc) {
  auto code = return_code_if_known(rc);
  return code ? "Some(" + std::string(to_string(*code)) + ")" : std::string("None");
}

// The name is copied, so the result stays good after the message is freed; a null name becomes an
// empty one.
MsgResult<Destination> read_destination(mqClient_opaqueMsg h, bool reply_to) {
  mqClient_destination_t d;
  std::memset(&d, 0, sizeof d);
  int rc = reply_to ? mqClient_msg_getReplyTo(h, &d, sizeof d)
                    : mqClient_msg_getDestination(h, &d, sizeof d);
  if (rc != MQCLIENT_OK) return MqMsgError(MqMsgError::GetAttr{reply_to ? "reply_to" : "destination"});
  return Destination{static_cast<DestType>(d.destType), d.dest ? std::string(d.dest) : std::string()};
}

}  // namespace

MsgResult<MqMsg> MqMsg::create() {
  ensure_initialized();
  mqClient_opaqueMsg h = nullptr;
  if (mqClient_msg_alloc(&h) != MQCLIENT_OK) return MqMsgError(MqMsgError::Alloc{MsgHandle(h)});
  return MqMsg(h);
}

// The delivery mode is read just to test the handle; its value is not used. On failure no MqMsg is
// built, so no destructor here frees the handle, and the error carries it. On success the MqMsg
// owns it, and the property map is looked up at once because get_user_prop starts from the cached
// one.
MsgResult<MqMsg> MqMsg::wrap_received(mqClient_opaqueMsg handle) {
  std::int32_t mode = 0;
  if (mqClient_msg_getDeliveryMode(handle, &mode) != MQCLIENT_OK) {
    return MqMsgError(MqMsgError::FromInvalidPtr{MsgHandle(handle)});
  }
  MqMsg msg(handle);
  msg.refresh_user_prop_map();
  return msg;
}

// Packs a header and the three parts into one allocation, in the order topic, correlation id,
// attachment. A 3-byte topic, a 3-byte id and a 10-byte attachment give size 16, with the id at
// offset 3 and the attachment at 6. The id must be valid UTF-8 without a NUL, since
// get_correlation_id does not check it.
MqMsg MqMsg::detached_reply(std::string_view topic, std::string_view corr_id,
                            std::span<const std::uint8_t> attachment) {
  const std::size_t size = topic.size() + corr_id.size() + attachment.size();
  void *at = ::operator new(sizeof(Detached) + size);
  auto *d = ::new (at) Detached{static_cast<std::uint32_t>(topic.size()),
                                static_cast<std::uint32_t>(corr_id.size()),
                                static_cast<std::uint32_t>(size)};
  char *out = reinterpret_cast<char *>(d + 1);
  // memcpy must not be given a null pointer even for zero bytes, and an empty view may hold one.
  if (!topic.empty()) std::memcpy(out, topic.data(), topic.size());
  out += topic.size();
  if (!corr_id.empty()) std::memcpy(out, corr_id.data(), corr_id.size());
  out += corr_id.size();
  if (!attachment.empty()) std::memcpy(out, attachment.data(), attachment.size());
  MqMsg msg(nullptr);
  msg.detached_.reset(d);
  return msg;
}

// The block is larger than a Detached and came from ::operator new, so it is destroyed and
// released in two steps; a plain delete could pass the wrong size to the deallocator.
void MqMsg::FreeDetached::operator()(Detached *d) const noexcept {
  d->~Detached();
  ::operator delete(d);
}

// Const because it renews just a cached handle: the map the message has now, or none. Without a
// message handle the cache stays as it is.
void MqMsg::refresh_user_prop_map() const {
  if (!handle_) return;
  mqClient_opaqueContainer map = nullptr;
  if (mqClient_msg_getUserPropertyMap(handle_, &map) == MQCLIENT_OK && map) {
    user_prop_map_ = map;
  } else {
    user_prop_map_.reset();
  }
}

// The optionals are exchanged, not moved, because a moved-from optional still counts as set and
// the source would keep a handle into a message it gave away.
MqMsg::MqMsg(MqMsg &&o) noexcept
    : user_prop_map_(std::exchange(o.user_prop_map_, std::nullopt)),
      handle_(std::exchange(o.handle_, nullptr)),
      detached_(std::move(o.detached_)),
      own_corr_(std::exchange(o.own_corr_, std::nullopt)) {}

MqMsg &MqMsg::operator=(MqMsg &&o) noexcept {
  if (this != &o) {
    release();
    user_prop_map_ = std::exchange(o.user_prop_map_, std::nullopt);
    handle_ = std::exchange(o.handle_, nullptr);
    detached_ = std::move(o.detached_);
    own_corr_ = std::exchange(o.own_corr_, std::nullopt);
  }
  return *this;
}

MqMsg::~MqMsg() { release(); }

// Shared by the destructor and move assignment. A detached message ends at the handle test; a live
// one frees its handle and then clears what depended on it, so a second call does nothing.
void MqMsg::release() {
  detached_.reset();
  if (!handle_) return;
  VN_LOG_DEBUG(kTarget, "mqmsg: {} drop call", hex_ptr(handle_));
  // The user-property map belongs to the message and goes with it.
  (void)mqClient_msg_free(&handle_);
  handle_ = nullptr;
  user_prop_map_.reset();
  own_corr_.reset();
}

void MqMsg::set_destination(const Destination &dest) {
  auto name = to_cstring(dest.dest);
  // The destination the message already has is left in place.
  if (!name) {
    VN_LOG_ERROR(kTarget, "set_destination: destination holds a NUL character");
    return;
  }
  // Borrows the characters of name, which must stay alive until the call returns.
  mqClient_destination_t d{static_cast<mqClient_destinationType_t>(dest.dest_type), name->c_str()};
  (void)mqClient_msg_setDestination(handle_, &d, sizeof d);
}

MqReturnCode MqMsg::set_deliver_to_one(bool on) {
  return return_code_from_int(mqClient_msg_setDeliverToOne(handle_, on ? 1 : 0));
}

MqReturnCode MqMsg::set_binary_attachment(std::span<const std::uint8_t> bytes) {
  return return_code_from_int(
      mqClient_msg_setBinaryAttachment(handle_, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

// Adds to the cached property map, or creates the map on the message if none is cached. The
// outcome is reported through the log alone.
void MqMsg::set_user_prop(std::string_view key, std::string_view value) {
  auto key_c = to_cstring(key);
  auto value_c = to_cstring(value);
  if (!key_c || !value_c) {
    VN_LOG_ERROR(kTarget, "set_user_prop: key or value holds a NUL character");
    return;
  }
  VN_LOG_TRACE(kTarget, "set_user_prop: key='{}', value='{}', map_size={}", *key_c, *value_c,
               kUserPropMapSize);
  if (user_prop_map_) {
    VN_LOG_TRACE(kTarget, "set_user_prop: using existing container {}", hex_ptr(*user_prop_map_));
    int rc = mqClient_container_addString(*user_prop_map_, value_c->c_str(), key_c->c_str());
    VN_LOG_TRACE(kTarget, "set_user_prop: addString returned {}", to_string(return_code_from_int(rc)));
    return;
  }
  VN_LOG_TRACE(kTarget, "set_user_prop: creating new container");
  mqClient_opaqueContainer map = nullptr;
  int rc = mqClient_msg_createUserPropertyMap(handle_, &map, kUserPropMapSize);
  VN_LOG_TRACE(kTarget, "set_user_prop: createUserPropertyMap returned {}, container={}",
               optional_code(rc), hex_ptr(map));
  if (rc != MQCLIENT_OK) {
    VN_LOG_ERROR(kTarget, "set_user_prop: createUserPropertyMap failed with {}",
                 to_string(return_code_from_int(rc)));
    return;
  }
  if (!map) {
    VN_LOG_ERROR(kTarget, "set_user_prop: createUserPropertyMap succeeded but returned null pointer");
    return;
  }
  // Cached before the string is added, so the next call reuses this map even if the add fails.
  user_prop_map_ = map;
  rc = mqClient_container_addString(map, value_c->c_str(), key_c->c_str());
  VN_LOG_TRACE(kTarget, "set_user_prop: addString (new container) returned {}",
               to_string(return_code_from_int(rc)));
}

void MqMsg::set_correlation_id(std::string_view id) {
  // Cleared first, so a refused id does not leave the kept copy of an earlier one behind.
  own_corr_.reset();
  auto id_c = to_cstring(id);
  if (!id_c) {
    VN_LOG_ERROR(kTarget, "set_correlation_id: id holds a NUL character");
    return;
  }
  (void)mqClient_msg_setCorrelationId(handle_, id_c->c_str());
}

void MqMsg::set_correlation_id(const CorrId &id) {
  // The kept copy must match the id in the message, so it goes before the client call and comes
  // back only after success.
  own_corr_.reset();
  // A CorrId holds no NUL: its text goes as it is, without a copy. Kept
  // only when reading it back would give the same key (valid UTF-8).
  if (mqClient_msg_setCorrelationId(handle_, id.c_str()) == MQCLIENT_OK && !validate_utf8(id.view()))
    own_corr_ = id;
}

// The detached test comes first because such a message has a null handle; the client is then not
// asked.
bool MqMsg::is_reply() const { return detached_ || mqClient_msg_isReplyMsg(handle_) == 1; }

MsgResult<std::string> MqMsg::get_correlation_id() const {
  if (detached_) {
    // Routed by it, so checked before: valid UTF-8 without a NUL.
    return std::string(detached_->bytes() + detached_->topic_len, detached_->corr_len);
  }
  const char *id = nullptr;
  if (mqClient_msg_getCorrelationId(handle_, &id) != MQCLIENT_OK || !id) {
    return MqMsgError(MqMsgError::GetAttr{"corrid"});
  }
  std::string_view v(id);
  if (auto err = validate_utf8(v)) return MqMsgError(MqMsgError::GetAttrUtf8Error{*err, "corrid"});
  return std::string(v);
}

MsgResult<Destination> MqMsg::get_destination() const {
  if (detached_) return Destination{DestType::Topic, std::string(detached_->bytes(), detached_->topic_len)};
  return read_destination(handle_, false);
}

MsgResult<Destination> MqMsg::get_reply_to() const { return read_destination(handle_, true); }

// The span points into memory of the message and holds only while that message lives. An
// attachment of zero bytes is reported as GetAttrEmpty in both forms.
MsgResult<std::span<const std::uint8_t>> MqMsg::get_binary_attachment() const {
  if (detached_) {
    // Widened before adding, so that two 32-bit lengths cannot wrap. With lengths 3 and 3 the
    // attachment starts at 6; a size of 6 then means there is none.
    const std::size_t at = std::size_t{detached_->topic_len} + detached_->corr_len;
    if (detached_->size == at) return MqMsgError(MqMsgError::GetAttrEmpty{"binary_attachment"});
    return std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t *>(detached_->bytes()) + at, detached_->size - at);
  }
  void *p = nullptr;
  std::uint32_t n = 0;
  if (mqClient_msg_getAttachmentPtr(handle_, &p, &n) != MQCLIENT_OK || n == 0 || !p) {
    return MqMsgError(MqMsgError::GetAttrEmpty{"binary_attachment"});
  }
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t *>(p), n);
}

// No map at all gives UserPropNotExist; a failed lookup gives GetAttr with the key. A lookup that
// ends in MQCLIENT_FAIL is tried once more if the message now has a different map. The text is
// checked as UTF-8 and copied out.
MsgResult<std::string> MqMsg::get_user_prop(std::string_view key) const {
  if (!user_prop_map_) return MqMsgError(MqMsgError::UserPropNotExist{});
  std::string k(key);
  auto key_c = to_cstring(key);
  if (!key_c) return MqMsgError(MqMsgError::GetAttr{k});
  const char *value = nullptr;
  int rc = mqClient_container_getStringPtr(*user_prop_map_, &value, key_c->c_str());
  if (rc == MQCLIENT_FAIL) {
    // The map may have been closed under us (see refresh_user_prop_map):
    // a closed handle is refused, never confused with another map.
    auto before = *user_prop_map_;
    refresh_user_prop_map();
    if (!user_prop_map_) return MqMsgError(MqMsgError::UserPropNotExist{});
    // The same handle means the map was not replaced, so the first result stands.
    if (*user_prop_map_ != before) {
      mqClient_resetLastErrorInfo();
      rc = mqClient_container_getStringPtr(*user_prop_map_, &value, key_c->c_str());
    }
  }
  VN_LOG_TRACE(kTarget, "get_user_prop: key='{}', rt_code={}, value_ptr={}", k, optional_code(rc),
               hex_ptr(value));
  if (rc != MQCLIENT_OK) return MqMsgError(MqMsgError::GetAttr{k});
  if (!value) {
    VN_LOG_ERROR(kTarget, "get_user_prop: value_c is null for key '{}'", k);
    return MqMsgError(MqMsgError::GetAttr{k});
  }
  std::string_view v(value);
  if (auto err = validate_utf8(v)) return MqMsgError(MqMsgError::GetAttrUtf8Error{*err, k});
  VN_LOG_TRACE(kTarget, "get_user_prop: key='{}', value='{}'", k, v);
  return std::string(v);
}

// The two error names tell a message whose map could not be had from a map holding a text or byte
// value that could not be read.
MsgResult<std::vector<MqField>> MqMsg::attachment_map_fields() const {
  mqClient_opaqueContainer map = nullptr;
  if (mqClient_msg_getBinaryAttachmentMap(handle_, &map) != MQCLIENT_OK || !map) {
    return MqMsgError(MqMsgError::GetAttr{"binary_attachment_map"});
  }
  auto fields = map_fields_as_sent(map);
  if (!fields) return MqMsgError(MqMsgError::GetAttr{"binary_attachment_map field"});
  return std::move(*fields);
}

// Rebuilds the map field by field in a container the caller owns. Types widen on the way: 8-bit
// and 16-bit integers become int32, uint32 becomes int64 and float becomes double. A text that
// cannot be read or a value that cannot be added discards the whole copy.
MsgResult<MqContainer> MqMsg::copy_attachment_map() const {
  mqClient_opaqueContainer src = nullptr;
  if (mqClient_msg_getBinaryAttachmentMap(handle_, &src) != MQCLIENT_OK || !src) {
    return MqMsgError(MqMsgError::GetAttr{"binary_attachment_map"});
  }
  std::size_t size = 0;
  if (mqClient_container_getSize(src, &size) != MQCLIENT_OK) {
    return MqMsgError(MqMsgError::GetAttr{"container_size"});
  }
  // A source of 200 bytes gets a 1024-byte buffer, one of 5000 bytes gets 5000.
  auto made = MqContainer::create_map(std::max(size, kMinCopyBuffer));
  if (!made) return MqMsgError(MqMsgError::GetAttr{"failed to create new map container"});
  MqContainer out = std::move(made).value();
  const MqMsgError copy_failed(MqMsgError::GetAttr{"failed to copy container fields"});

  (void)mqClient_container_rewind(src);
  while (mqClient_container_hasNextField(src)) {
    mqClient_field_t f;
    std::memset(&f, 0, sizeof f);
    const char *raw_name = nullptr;
    if (mqClient_container_getNextField(src, &f, sizeof f, &raw_name) != MQCLIENT_OK) break;
    std::optional<std::string_view> name;
    // A name that is not valid UTF-8 is dropped and the field is copied without one.
    if (raw_name && !validate_utf8(raw_name)) name = std::string_view(raw_name);
    MqReturnCode rc = MqReturnCode::Ok;
    switch (f.type) {
      case MQCLIENT_BOOL: rc = container_add_bool(out, f.value.boolean != 0, name); break;
      case MQCLIENT_UINT8: rc = container_add_int32(out, f.value.uint8, name); break;
      case MQCLIENT_INT8: rc = container_add_int32(out, f.value.int8, name); break;
      case MQCLIENT_UINT16: rc = container_add_int32(out, f.value.uint16, name); break;
      case MQCLIENT_INT16: rc = container_add_int32(out, f.value.int16, name); break;
      case MQCLIENT_INT32: rc = container_add_int32(out, f.value.int32, name); break;
      // Values reach 4294967295, which int32 cannot hold.
      case MQCLIENT_UINT32: rc = container_add_int64(out, f.value.uint32, name); break;
      case MQCLIENT_UINT64:
        rc = container_add_int64(out, static_cast<std::int64_t>(f.value.uint64), name);
        break;
      case MQCLIENT_INT64: rc = container_add_int64(out, f.value.int64, name); break;
      case MQCLIENT_FLOAT: rc = container_add_double(out, f.value.float32, name); break;
      case MQCLIENT_DOUBLE: rc = container_add_double(out, f.value.float64, name); break;
      case MQCLIENT_STRING: {
        if (!f.value.string) return copy_failed;
        std::string_view v(f.value.string, strnlen(f.value.string, f.length));
        if (validate_utf8(v)) return copy_failed;
        rc = container_add_string(out, v, name);
        break;
      }
      case MQCLIENT_BYTEARRAY:
        if (!f.value.bytearray || f.length == 0) return copy_failed;
        rc = container_add_byte_array(out, {f.value.bytearray, f.length}, name);
        break;
      case MQCLIENT_NULL: rc = container_add_null(out, name); break;
      default: {
        // Nested maps and streams, characters, destinations and DMF are not
        // carried over; a sub-container handed out by the read is closed.
        if (f.type == MQCLIENT_MAP || f.type == MQCLIENT_STREAM) {
          mqClient_opaqueContainer sub = f.type == MQCLIENT_MAP ? f.value.map : f.value.stream;
          if (sub) (void)mqClient_container_closeMapStream(&sub);
        }
        // Goes on with the next round of the while loop, past the check of rc below.
        continue;
      }
    }
    if (rc != MqReturnCode::Ok) return copy_failed;
  }
  return out;
}

}  // namespace velvona::bind
