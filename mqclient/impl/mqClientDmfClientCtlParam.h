// The vocabulary of client control (the login): payload message types,
// payload parameter types, router capability items and the one-byte values
// the login writes.
//
// A client-control parameter is a type byte (bits 0-6 the type, bit 7 the
// mark this system writes on some types), a 4-byte length counting these 5
// bytes, and the value. This list is a namespace of its own: the numbers
// overlap the DMF header parameters'.
#pragma once

#include <cstdint>

enum class CcMsgType : uint8_t {
  Login = 0,
  Update = 1,
};

enum class CcParam : uint8_t {
  Version = 0,
  Date = 1,
  Platform = 2,
  UserId = 3,
  AppDescription = 4,
  ClientName = 5,
  VpnName = 6,
  SubscriberPriority = 7,
  P2PTopic = 8,
  Capabilities = 9,
  VirtualRouterName = 10,
  Transport = 11,
  RouterName = 12,
  NoLocal = 15,
  AuthScheme = 17,
  ExtCapabilities = 19,
  GssKrbFollows = 20,  // empty; the login adds it after a GSS_KRB scheme
  SslDowngrade = 21,
  ClientCapabilities = 23,
  KeepAliveSeconds = 24,
};

// Items after the bitmap of the capabilities parameter.
enum class CcCapItem : uint8_t {
  Item0 = 0,  // 32-bit, recorded only
  Item1 = 1,  // 8-bit, recorded only
  MaxGuaranteedMsgSize = 2,
  MaxDirectMsgSize = 3,
};

// Items of the extended capabilities parameter.
enum class CcExtCapItem : uint8_t {
  AdCtrlVersions = 4,  // lowest and highest assured-delivery control version
};

// The first byte of the transport parameter.
enum class CcTransport : uint8_t {
  Tcp = 0,
  SharedMemory = 2,
};

// The authentication-scheme parameter's value (not the scheme property's).
enum class CcAuthScheme : uint8_t {
  ClientCertificate = 1,
  GssKrb = 2,
  TlsPsk = 5,
  OAuth2 = 10,
};

// The TLS downgrade request and answer.
enum class CcSslDowngrade : uint8_t {
  PlainText = 0,
  CompressedPlainText = 1,
  EncryptedCompression = 2,
};

inline constexpr uint8_t kCcPayloadVersion = 0x81;  // version 1 with bit 7
inline constexpr uint8_t kCcParamTypeMask = 0x7F;

// The type byte this system writes: the type with the mark where the
// parameter table carries one.
uint8_t _mqClient_dmf_ccParamByte(CcParam t);
