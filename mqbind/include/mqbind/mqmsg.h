#pragma once
// MqMsg: the one owner of a messaging-client message handle. Moves between
// threads by value; used by one thread at a time; frees the message when
// dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mqClientMsg.h"
#include "mqbind/mqcontainer.h"
#include "mqbind/types.h"

namespace velvona::bind {

class MqMsg {
 public:
  // A new empty message (the messaging client is initialised first).
  static MsgResult<MqMsg> create();
  // Takes a handle that the received-message callback was given. The
  // handle is checked first; the message's user-property map, when it has
  // one, is looked up once and kept.
  static MsgResult<MqMsg> wrap_received(mqClient_opaqueMsg handle);
  // A reply taken from the receive view: a copy of what a reply is read by
  // (its destination topic, correlation id and attachment) and no message
  // handle, so that routing it costs no handle and no header or property
  // map. handle() is null; is_reply, get_correlation_id, get_destination
  // and get_binary_attachment answer from the copy, the other accessors as
  // for a message without the part.
  static MqMsg detached_reply(std::string_view topic, std::string_view corr_id,
                              std::span<const std::uint8_t> attachment);

  MqMsg(MqMsg &&o) noexcept;
  MqMsg &operator=(MqMsg &&o) noexcept;
  MqMsg(const MqMsg &) = delete;
  MqMsg &operator=(const MqMsg &) = delete;
  ~MqMsg();

  mqClient_opaqueMsg handle() const { return handle_; }
  std::optional<mqClient_opaqueContainer> user_prop_map() const { return user_prop_map_; }

  // The request road, in this order: destination, Deliver-To-One, payload,
  // "ct" = "msgpack", correlation id.
  void set_destination(const Destination &dest);
  MqReturnCode set_deliver_to_one(bool on);
  MqReturnCode set_binary_attachment(std::span<const std::uint8_t> bytes);
  // Never fails its caller: failures are logged and the message goes
  // without the property.
  void set_user_prop(std::string_view key, std::string_view value);
  void set_correlation_id(std::string_view id);
  // The same for an id of the client's own: kept beside the message too,
  // so that sending the request needs no look-up in its header map.
  void set_correlation_id(const CorrId &id);
  // The id last set through the overload above, while the message holds
  // it; nullopt after any other setting of the id.
  const std::optional<CorrId> &own_correlation_id() const { return own_corr_; }

  bool is_reply() const;
  MsgResult<std::string> get_correlation_id() const;
  MsgResult<Destination> get_destination() const;
  MsgResult<Destination> get_reply_to() const;
  // A view into the message, valid while it lives and is not changed.
  MsgResult<std::span<const std::uint8_t>> get_binary_attachment() const;
  MsgResult<std::string> get_user_prop(std::string_view key) const;
  // Copies the structured-data map of the attachment into an owned map.
  MsgResult<MqContainer> copy_attachment_map() const;
  // The fields of the attachment's structured-data map as they were sent
  // (map_fields_as_sent), without a copy: GetAttr "binary_attachment_map"
  // when there is no such map, GetAttr "binary_attachment_map field" when a
  // field cannot be read.
  MsgResult<std::vector<MqField>> attachment_map_fields() const;

  // Looks the user-property map up again. Reading the correlation id or
  // reply-to of a message without header fields makes the messaging client
  // re-open its maps, which closes a user-property map taken before.
  void refresh_user_prop_map() const;

 private:
  // The parts of a detached reply in one allocation with its lengths:
  // topic, correlation id, attachment, in that order, right behind them.
  struct Detached {
    std::uint32_t topic_len = 0;
    std::uint32_t corr_len = 0;
    std::uint32_t size = 0;
    const char *bytes() const { return reinterpret_cast<const char *>(this + 1); }
  };
  struct FreeDetached {
    void operator()(Detached *d) const noexcept;
  };
  explicit MqMsg(mqClient_opaqueMsg h) : handle_(h) {}
  void release();
  mutable std::optional<mqClient_opaqueContainer> user_prop_map_;
  mqClient_opaqueMsg handle_ = nullptr;
  std::unique_ptr<Detached, FreeDetached> detached_;
  std::optional<CorrId> own_corr_;
};

}  // namespace velvona::bind
