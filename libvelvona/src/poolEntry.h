#pragma once
// What may stand under a name of the token pool: the pool's files are
// opened relative to the pool folder's descriptor, and whatever is found
// under a name is judged before it is used.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velvona::pool_entry {

inline std::string lock_name(std::uint32_t slot) { return ".lock_" + std::to_string(slot); }
inline std::string token_name(std::uint32_t slot) {
  return "token_" + std::to_string(slot) + ".json";
}
inline std::string temporary_name(std::uint32_t slot) {
  return "token_" + std::to_string(slot) + ".tmp";
}

// Why an entry of this kind is refused ("a symbolic link", ...), or none
// for a regular file.
inline std::optional<std::string_view> refusal(const struct stat &st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  return "not a regular file";
}

// The entry `name` of the folder `dir_fd` itself (a link not followed), or
// none when nothing can be seen there.
inline std::optional<struct stat> entry_at(int dir_fd, const std::string &name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

}  // namespace velvona::pool_entry
