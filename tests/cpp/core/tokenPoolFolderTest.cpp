// A login's token pool against what another user of the machine may have
// left in it: links planted under the names the pool writes, and pool
// folders that are not the user's own private folder. Whatever a planted
// link points at stays as it was, and the login goes on.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "apiClientSuite.h"
#include "velvona/core/tokenPool.h"

namespace velvona {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct stat lstat_of(const fs::path &p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A file outside the pool, of the user's, that a planted link points at.
class Victim {
 public:
  explicit Victim(const fs::path &dir) : path_(dir / "victim.txt") {
    std::ofstream(path_) << kText;
    ::chmod(path_.c_str(), 0644);
  }
  const fs::path &path() const { return path_; }
  void expect_unchanged(const std::string &why) const {
    EXPECT_EQ(slurp(path_), kText) << why << ": the victim's content changed";
    EXPECT_EQ(lstat_of(path_).st_mode & 07777, 0644u) << why << ": the victim's mode changed";
  }

 private:
  static constexpr const char *kText = "another file of the user's\n";
  fs::path path_;
};

// The uid of an account that is not this process's, when this process may
// give a folder away to it (root may); none otherwise.
std::optional<uid_t> other_uid() {
  if (::geteuid() != 0) return std::nullopt;
  if (const passwd *pw = ::getpwnam("nobody")) return pw->pw_uid;
  return 65534;
}

class TokenPoolFolderTest : public ApiClientSuite {
 protected:
  // Logs in with the pool under `home`; the login must succeed whatever
  // the pool holds. The client logs out before it goes, so that no slot
  // cleanup outlives the case.
  void login_with_pool_in(const fs::path &home, const std::string &why) {
    ScopedEnv pool_home("VN_HOME_PATH", home.string());
    auto client = make_client();
    ASSERT_TRUE(client) << why;
    auto r = rt_.block_on(client->login(router_->apiKey(), router_->secretKey()));
    ASSERT_TRUE(r) << why << ": " << r.error().display();
    EXPECT_TRUE(client->logged_in()) << why;
    auto out = rt_.block_on(client->logout());
    EXPECT_TRUE(out) << why << ": " << out.error().display();
  }
};

TEST_F(TokenPoolFolderTest, planted_links_are_never_followed) {
  using Plant = std::function<int(const fs::path &target, const fs::path &name)>;
  const Plant symbolic = [](const fs::path &t, const fs::path &n) {
    return ::symlink(t.c_str(), n.c_str());
  };
  const Plant hard = [](const fs::path &t, const fs::path &n) { return ::link(t.c_str(), n.c_str()); };
  struct Case {
    const char *name;
    const char *planted;  // the name in the pool
    const Plant *plant;
    std::uint32_t slot;  // where the token goes
  };
  const Case cases[] = {
      {"temporary file, symbolic link", "token_1.tmp", &symbolic, 1},
      {"temporary file, hard link", "token_1.tmp", &hard, 1},
      {"lock file, symbolic link", ".lock_1", &symbolic, 2},
      {"lock file, hard link", ".lock_1", &hard, 2},
      {"token file, symbolic link", "token_1.json", &symbolic, 1},
      {"token file, hard link", "token_1.json", &hard, 1},
  };
  for (const Case &c : cases) {
    TempDir home;
    const fs::path pool = home.path() / "token_pool";
    ASSERT_EQ(::mkdir(pool.c_str(), 0700), 0);
    Victim victim(home.path());
    ASSERT_EQ((*c.plant)(victim.path(), pool / c.planted), 0) << c.name;

    ScopedEnv pool_home("VN_HOME_PATH", home.path().string());
    auto client = make_client();
    ASSERT_TRUE(client);
    auto r = rt_.block_on(client->login(router_->apiKey(), router_->secretKey()));
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    victim.expect_unchanged(c.name);
    // The token went into a file of the pool's own, private.
    const fs::path stored = pool / ("token_" + std::to_string(c.slot) + ".json");
    const struct stat st = lstat_of(stored);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(pool / "token_1.tmp"))) << c.name;
    EXPECT_NE(slurp(stored).find("\"encrypted_payload\""), std::string::npos) << c.name;
    // The session's heartbeat and its logout go through the same names.
    auto out = rt_.block_on(client->logout());
    EXPECT_TRUE(out) << c.name;
    client.reset();
    victim.expect_unchanged(std::string(c.name) + ", after the logout");
  }
}

TEST_F(TokenPoolFolderTest, only_the_users_own_folder_holds_tokens_and_it_is_made_private) {
  struct Case {
    const char *name;
    mode_t mode;
    bool others;  // the folder belongs to another user
    bool link;    // the pool's name is a link to the user's own 0700 folder
    bool cached;  // the token is stored in it
    mode_t mode_after;
    const char *warn;  // the WARN line's message, "{}" for the pool's path
  };
  const Case cases[] = {
      {"the user's own, 0700", 0700, false, false, true, 0700, nullptr},
      {"the user's own, open to the group", 0750, false, false, true, 0700,
       "Token pool folder {} was open to group or others (mode 0750); its mode is now 0700"},
      {"the user's own, open to all", 0777, false, false, true, 0700,
       "Token pool folder {} was open to group or others (mode 0777); its mode is now 0700"},
      {"another user's, 0700", 0700, true, false, false, 0700,
       "Token pool folder {} is not owned by the user; the session token is not cached"},
      {"another user's, open to all", 0777, true, false, false, 0777,
       "Token pool folder {} is not owned by the user; the session token is not cached"},
      {"a symbolic link to the user's own folder", 0700, false, true, false, 0700,
       "Token pool folder {} is a symbolic link; the session token is not cached"},
  };
  const auto other = other_uid();
  for (const Case &c : cases) {
    if (c.others && !other) {
      std::cout << "[ skipped  ] " << c.name << ": only root can give a folder to another user\n";
      continue;
    }
    TempDir home;
    const fs::path pool = home.path() / "token_pool";
    const fs::path folder = c.link ? home.path() / "elsewhere" : pool;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    if (c.link) {
      ASSERT_EQ(::symlink(folder.c_str(), pool.c_str()), 0);
    }
    // Whoever else could write there planted a link to the user's file.
    Victim victim(home.path());
    ASSERT_EQ(::symlink(victim.path().c_str(), (folder / "token_1.tmp").c_str()), 0);
    if (c.others) {
      ASSERT_EQ(::chown(folder.c_str(), *other, *other), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);  // past the umask

    log::Capture cap;
    login_with_pool_in(home.path(), c.name);
    victim.expect_unchanged(c.name);
    const struct stat st = lstat_of(folder);
    EXPECT_EQ(st.st_mode & 07777, c.mode_after) << c.name;
    EXPECT_EQ(st.st_uid, c.others ? *other : ::geteuid()) << c.name;
    // Logout deletes the token file, but the lock file stays where a token
    // was stored; nothing at all is made in a refused folder.
    EXPECT_EQ(fs::exists(folder / ".lock_1"), c.cached) << c.name;
    if (!c.cached) {
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
          << c.name << ": only the planted link is there";
    }
    const auto warns = testing::events_at(cap, "WARN");
    if (c.warn) {
      std::string line = std::string("WARN ") + std::string(kTokenPoolTarget) + ": " + c.warn;
      line.replace(line.find("{}"), 2, pool.string());
      EXPECT_NE(std::find(warns.begin(), warns.end(), line), warns.end())
          << c.name << ": no \"" << line << "\"";
    } else {
      for (const auto &w : warns) EXPECT_EQ(w.find(kTokenPoolTarget), std::string::npos) << w;
    }
  }
}

}  // namespace
}  // namespace velvona
