#pragma once
// A trading account as the library and the Python side both hold it.

#include <optional>
#include <string>

#include "velvona/codec/wireEnums.h"

namespace velvona {

struct Account {
  codec::AccountType account_type = codec::AccountType::Stock;
  std::string person_id;
  std::string broker_id;
  std::string account_id;
  bool signed_ = false;  // `signed` in Python and on the wire
  std::string username;
};

// "Account(account_type=<AccountType.Stock: 'S'>, person_id='..', ...,
// signed=false, username='..')"; texts unescaped.
std::string format_account(const Account &a);
// "{'account_type': 'S', 'person_id': '..', ..., 'signed': True, ...}".
std::string format_account_dict(const Account &a);

}  // namespace velvona
