// Certificate failures as library failures.
#include "pkisign/caError.h"
#include "velvona/core/apiClient.h"

namespace velvona {

ClientError ca_to_client_error(const pkisign::CaError &e) {
  using K = pkisign::CaErrorKind;
  switch (e.kind) {
    case K::CaError:
      return ClientError(ClientError::CaError{e.detail});
    case K::CaExpired:
      return ClientError(ClientError::CaExpired{});
    case K::CaPasswordError:
      return ClientError(ClientError::CaPasswordError{});
    case K::CaNotActivated:
      return ClientError(ClientError::CaNotActivated{e.detail});
    case K::PublicIpNotAvailable:
      return ClientError(ClientError::PublicIpNotAvailable{});
  }
  return ClientError(ClientError::CaError{e.text()});
}

}  // namespace velvona
