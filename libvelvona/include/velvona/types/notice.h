#pragma once
// The broker's regulatory notices and punished securities, one vector per
// column; row i is element i of every column.

#include <optional>
#include <string>
#include <vector>

namespace velvona {

struct Notice {
  std::vector<std::string> code;
  std::vector<std::optional<std::string>> updated_at;
  std::vector<std::optional<double>> close;
  std::vector<std::string> reason;
  std::vector<std::optional<std::string>> announced_date;
};

struct Punish {
  std::vector<std::string> code;
  std::vector<std::optional<std::string>> start_date;
  std::vector<std::optional<std::string>> end_date;
  std::vector<std::optional<std::string>> updated_at;
  std::vector<std::string> interval;
  std::vector<std::optional<double>> unit_limit;
  std::vector<std::optional<double>> total_limit;
  std::vector<std::string> description;
  std::vector<std::optional<std::string>> announced_date;
};

}  // namespace velvona
