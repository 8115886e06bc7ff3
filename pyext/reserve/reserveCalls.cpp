// The out-of-line parts of the reservation methods' descriptions.
#include "reserve/reserveCalls.h"

#include <cmath>
#include <string>

#include "errors/clientTexts.h"
#include "types/values.h"
#include "velvona/types/floatText.h"

namespace velvona::py::reserve {

bool parse_order_args(const call_args &a, order_args &out, const char *method, bool with_price) {
  if (!base_contract_from_py(a["contract"], out.contract)) return false;
  if (!arg(a["share"], "share", out.share)) return false;
  // Zero or fewer shares is no order: refused before it is signed.
  if (out.share <= 0) {
    failure(ClientText::ShareNotPositive, method, std::to_string(out.share)).raise();
    return false;
  }
  if (with_price) {
    if (!arg(a["price"], "price", out.price)) return false;
    if (!std::isfinite(out.price)) {
      failure(ClientText::PriceNotFinite, method, float_text_short(out.price)).raise();
      return false;
    }
  }
  return portfolio::account_or_none(a["account"], out.account);
}

}  // namespace velvona::py::reserve
