// The component naming table: one name per described type for the life of
// the process, shared by every thread.

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "velvona/describe/builders.h"

namespace velvona::describe {
namespace {

struct TypeIdHash {
  std::size_t operator()(const TypeId &t) const noexcept { return t.hi ^ (t.lo * 31); }
};

struct NamingTable {
  std::shared_mutex lock;
  std::unordered_map<TypeId, std::string, TypeIdHash> by_type;
  std::unordered_map<std::string, TypeId> by_name;
};

NamingTable &naming_table() {
  static NamingTable table;  // made on first use
  return table;
}

std::string dotted(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == ':' && i + 1 < path.size() && path[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += path[i];
    }
  }
  return out;
}

}  // namespace

std::string component_name(const DescribedType &type) {
  NamingTable &t = naming_table();
  {
    std::shared_lock read(t.lock);
    if (auto it = t.by_type.find(type.id); it != t.by_type.end()) return it->second;
  }
  std::unique_lock write(t.lock);
  // Another thread may have named it meanwhile.
  if (auto it = t.by_type.find(type.id); it != t.by_type.end()) return it->second;
  const std::string base = dotted(type.path);
  std::string name = base;
  for (int n = 2; t.by_name.contains(name); ++n) name = base + std::to_string(n);
  t.by_name.emplace(name, type.id);
  t.by_type.emplace(type.id, name);
  return name;
}

}  // namespace velvona::describe
