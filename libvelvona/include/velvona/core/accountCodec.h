#pragma once

// The MessagePack form of a trading account. Written by name (a map of six
// entries, every request that names an account) or by position (an array of
// six values, the token file's payload), following the writer's positional
// setting. Read leniently: a map by field name or index 0 to 5, or an array
// in field order; every field may be missing and then takes its default
// (Stock, empty texts, not signed).

#include "velvona/codec/record.h"
#include "velvona/types/account.h"

namespace velvona {

constexpr auto codec_record(Account *) {
  using namespace codec;
  return record<Account>("Account", field<&Account::account_type>("account_type", kDefaulted),
                         field<&Account::person_id>("person_id", kDefaulted),
                         field<&Account::broker_id>("broker_id", kDefaulted),
                         field<&Account::account_id>("account_id", kDefaulted),
                         field<&Account::signed_>("signed", kDefaulted),
                         field<&Account::username>("username", kDefaulted));
}

}  // namespace velvona
