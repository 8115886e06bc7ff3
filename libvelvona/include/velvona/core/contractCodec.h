#pragma once

// The MessagePack form of a base contract, as requests carry it and replies
// name it: a map of "security_type", "exchange", "code" and, only when the
// contract has one, "target_code". The two enums travel as their texts.
// Read by name or index 0 to 3, or as an array in field order; the target
// code may be missing or nil.

#include "velvona/codec/record.h"
#include "velvona/codec/wireEnums.h"
#include "velvona/types/contract.h"

namespace velvona {

constexpr auto codec_record(BaseContract *) {
  using namespace codec;
  return record<BaseContract>(
      "BaseContract", field<&BaseContract::security_type>("security_type"),
      field<&BaseContract::exchange>("exchange"), field<&BaseContract::code>("code"),
      field<&BaseContract::target_code>("target_code", kOptional, kSkipIfAbsent));
}

}  // namespace velvona
