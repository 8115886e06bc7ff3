/*
 * Writes an account as text in two forms: a constructor-like one, where account_type is given with
 * both its name and its text, and a dictionary, which has the text alone. Both use the number of
 * account_type as an index, so the codec tables must follow the order of the enum.
 */
#include "textParts.h"
#include "velvona/codec/text.h"
#include "velvona/types/account.h"

namespace velvona {

std::string format_account(const Account &a) {
  const auto t = static_cast<int>(a.account_type);
  std::string out = "Account(account_type=";
  out += text::enum_repr("AccountType", codec::kAccountTypeNames[t], codec::kAccountTypeTexts[t]);
  out += ", person_id=" + text::quoted(a.person_id);
  out += ", broker_id=" + text::quoted(a.broker_id);
  out += ", account_id=" + text::quoted(a.account_id);
  out += a.signed_ ? ", signed=true" : ", signed=false";
  out += ", username=" + text::quoted(a.username) + ")";
  return out;
}

std::string format_account_dict(const Account &a) {
  return text::dict_text()
      .str("account_type", codec::kAccountTypeTexts[static_cast<int>(a.account_type)])
      .str("person_id", a.person_id)
      .str("broker_id", a.broker_id)
      .str("account_id", a.account_id)
      .flag("signed", a.signed_)
      .str("username", a.username)
      .done();
}

}  // namespace velvona
