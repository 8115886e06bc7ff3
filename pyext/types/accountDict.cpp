// AccountDict: the account of an order event as a read-only mapping.
#include "classes.h"
#include "types/dictView.h"
#include "types/values.h"

namespace velvona::py {

namespace {

// Supplies what dict_view needs for an Account: the keys with their readers, and the text form.
struct AccountDictTraits {
  // Key and reader are paired by hand, so a key can differ from its member: signed is a C++
  // keyword, hence signed_. The account type goes out as its text from kAccountTypeTexts.
  static inline const view_field<Account> kFields[] = {
      {"account_type",
       [](const Account &a) { return text_of(codec::kAccountTypeTexts, a.account_type); }},
      {"person_id", [](const Account &a) { return to_py(a.person_id); }},
      {"broker_id", [](const Account &a) { return to_py(a.broker_id); }},
      {"account_id", [](const Account &a) { return to_py(a.account_id); }},
      {"signed", [](const Account &a) { return to_py(a.signed_); }},
      {"username", [](const Account &a) { return to_py(a.username); }},
  };
  // The account is ignored because the keys are the same whatever it holds.
  static std::span<const view_field<Account>> fields(const Account &) { return kFields; }
  static std::string format(const Account &a) { return format_account_dict(a); }
};

}  // namespace

using AccountDictView = dict_view<Account, AccountDictTraits, AccountDict_spec>;
VN_DICT_VIEW_SPEC(AccountDict, AccountDictView)

PyObject *account_dict_into_py(Account value) {
  return AccountDictView::create_view(std::move(value));
}

}  // namespace velvona::py
