// Account: a trading account; callers build one or get it from login.
#include "classes.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using AccountObject = cell_object<Account>;

constexpr char kAccountDoc[] =
    "Account(account_type=None, person_id=None, broker_id=None, account_id=None, signed=None, "
    "username=None)\n--\n\n";
// The matcher gets the parameter names from nowhere but this text, so it is more than
// documentation. Its order fixes the indexes used in Account_new: a[0] is account_type, a[4]
// signed, a[5] username.
const signature Account_new_sig("Account", kAccountDoc);

// A null pointer (argument not passed) and None both count as success and leave `out` as it was,
// so the field keeps the value a new Account has.
bool text_arg(PyObject *o, const char *name, std::string &out) {
  if (!o || o == Py_None) return true;
  return arg(o, name, out);
}

PyObject *Account_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  PyObject *a[6];
  if (!Account_new_sig.match(args, kwargs, a)) return nullptr;
  Account v;
  // Only a value that was given and is not None is checked. The error is set first and then
  // reworded to name the argument.
  if (a[0] && a[0] != Py_None && !account_type_of(a[0], v.account_type)) {
    not_instance(a[0], "AccountType");
    reword_argument_error("account_type");
    return nullptr;
  }
  // The checks short-circuit, so the first bad argument in signature order is the one reported.
  if (!text_arg(a[1], "person_id", v.person_id) || !text_arg(a[2], "broker_id", v.broker_id) ||
      !text_arg(a[3], "account_id", v.account_id)) {
    return nullptr;
  }
  if (a[4] && a[4] != Py_None && !arg(a[4], "signed", v.signed_)) return nullptr;
  if (!text_arg(a[5], "username", v.username)) return nullptr;
  // Allocates with the type CPython passed in, whereas account_into_py names Account_spec.
  return alloc<AccountObject>(type, std::move(v));
}

PyObject *Account_account_type(PyObject *self, void *) {
  self_ref<AccountObject> me;
  if (!me.shared(self, Account_spec)) return nullptr;
  PyObject *t = account_type_object(me->value.account_type);
  // A getter must hand its caller a reference of its own, and account_type_object's result is not
  // one yet.
  Py_INCREF(t);
  return t;
}

// Written by hand because VN_FIELD takes a single name for both sides, and `signed` is a C++
// keyword, so the field is signed_.
PyObject *Account_signed(PyObject *self, void *) {
  self_ref<AccountObject> me;
  if (!me.shared(self, Account_spec)) return nullptr;
  return to_py(me->value.signed_);
}

PyObject *Account_repr(PyObject *self) {
  self_ref<AccountObject> me;
  if (!me.shared(self, Account_spec)) return nullptr;
  return to_py(format_account(me->value));
}

PyGetSetDef Account_getset[] = {
    {"account_type", entry<Account_account_type>, nullptr, nullptr, nullptr},
    VN_FIELD(AccountObject, Account_spec, person_id),
    VN_FIELD(AccountObject, Account_spec, broker_id),
    VN_FIELD(AccountObject, Account_spec, account_id),
    {"signed", entry<Account_signed>, nullptr, nullptr, nullptr},
    VN_FIELD(AccountObject, Account_spec, username),
    VN_GETSET_END,
};

PyType_Slot Account_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(entry<Account_new>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<Account_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec Account_spec = {
    .name = "Account",
    .doc = kAccountDoc,
    .basicsize = sizeof(AccountObject),
    .dealloc = dealloc<AccountObject>,
    .own = {.getset = Account_getset, .slots = Account_slots},
};

PyObject *account_into_py(Account value) {
  return create<AccountObject>(Account_spec, std::move(value));
}

// Each account is copied into its object, so the vector stays intact.
PyObject *accounts_into_pylist(const std::vector<Account> &accounts) {
  return list_of(accounts, [](const Account &a) { return account_into_py(a); });
}

// On false `out` is untouched. On true it holds a copy, independent of the Python object's
// lifetime.
bool account_from_py(PyObject *obj, Account &out) {
  self_ref<AccountObject> me;
  if (!me.shared(obj, Account_spec)) return false;
  out = me->value;
  return true;
}

}  // namespace velvona::py
