/*
 * Names the numbers that open SSH messages and the reason codes that two of them carry. The enums
 * are unscoped, so values convert to integers without a cast, and all names share the msg
 * namespace, where they must stay distinct.
 */
#pragma once

#include <cstdint>

namespace vorn::ssh::msg {

// Message numbers of RFC 4253, 4252, 4254 and the ECDH exchange of RFC 5656.
enum : std::uint8_t {
  kDisconnect = 1,
  kIgnore = 2,
  kUnimplemented = 3,
  kDebug = 4,
  kServiceRequest = 5,
  kServiceAccept = 6,
  kExtInfo = 7,
  kKexInit = 20,
  kNewKeys = 21,
  // Numbers 30 to 49 are reused between key exchange methods, so these two meanings hold only for
  // an ECDH exchange.
  kKexEcdhInit = 30,
  kKexEcdhReply = 31,
  kUserAuthRequest = 50,
  kUserAuthFailure = 51,
  kUserAuthSuccess = 52,
  kUserAuthBanner = 53,
  // 60 depends on the authentication method in use; this meaning belongs to "password".
  kUserAuthPasswdChangeReq = 60,
  kGlobalRequest = 80,
  kRequestSuccess = 81,
  kRequestFailure = 82,
  kChannelOpen = 90,
  kChannelOpenConfirmation = 91,
  kChannelOpenFailure = 92,
  kChannelWindowAdjust = 93,
  kChannelData = 94,
  kChannelExtendedData = 95,
  kChannelEof = 96,
  kChannelClose = 97,
  kChannelRequest = 98,
  kChannelSuccess = 99,
  kChannelFailure = 100,
};

// Reason codes of SSH_MSG_CHANNEL_OPEN_FAILURE.
enum OpenFailure : std::uint32_t {
  kAdministrativelyProhibited = 1,
  kConnectFailed = 2,
  kUnknownChannelType = 3,
  kResourceShortage = 4,
};

// Reason code of SSH_MSG_DISCONNECT.
enum DisconnectReason : std::uint32_t {
  kProtocolError = 2,
  kKeyExchangeFailed = 3,
  kMacError = 5,
  kByApplication = 11,
};

}  // namespace vorn::ssh::msg
