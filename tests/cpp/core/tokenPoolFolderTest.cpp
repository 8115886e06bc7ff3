// A login's token pool against what another user of the machine may have
// left in it: links planted under the names the pool writes, and pool
// folders that are not the user's own private folder. Whatever a planted
// link points at stays as it was, and the login goes on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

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

// What another user (or the user's own slip) may have left under a name
// of the pool: each kind is refused, with a WARN naming it, and its slot
// passed over; a login with no slot left to use goes on without caching.
TEST_F(TokenPoolFolderTest, refused_entries_are_told_and_passed_over) {
  using Plant = std::function<int(const fs::path &name, const fs::path &victim)>;
  const Plant symbolic = [](const fs::path &n, const fs::path &v) {
    return ::symlink(v.c_str(), n.c_str());
  };
  const Plant hard = [](const fs::path &n, const fs::path &v) { return ::link(v.c_str(), n.c_str()); };
  const Plant fifo = [](const fs::path &n, const fs::path &) { return ::mkfifo(n.c_str(), 0600); };
  const Plant folder = [](const fs::path &n, const fs::path &) { return ::mkdir(n.c_str(), 0700); };
  struct Case {
    const char *name;
    const char *planted;  // "{}" for the slot number
    const Plant *plant;
    std::uint32_t slots;  // planted in slots 1 to this
    const char *why;      // how the WARN names the entry
    std::uint32_t stored;  // where the token goes, 0 for nowhere
  };
  const Case cases[] = {
      {"lock files, symbolic links", ".lock_{}", &symbolic, kTokenSlots, "a symbolic link", 0},
      {"lock files, hard links", ".lock_{}", &hard, kTokenSlots,
       "a file with other names (hard links)", 0},
      {"lock files, FIFOs", ".lock_{}", &fifo, kTokenSlots, "not a regular file", 0},
      {"lock files, folders", ".lock_{}", &folder, kTokenSlots, "a folder", 0},
      {"token files, folders", "token_{}.json", &folder, kTokenSlots, "a folder", 0},
      {"temporary files, folders", "token_{}.tmp", &folder, kTokenSlots, "a folder", 0},
      {"the first token file, a folder", "token_{}.json", &folder, 1, "a folder", 2},
      {"the first lock file, a FIFO", ".lock_{}", &fifo, 1, "not a regular file", 2},
  };
  for (const Case &c : cases) {
    TempDir home;
    const fs::path pool = home.path() / "token_pool";
    ASSERT_EQ(::mkdir(pool.c_str(), 0700), 0);
    Victim victim(home.path());
    std::vector<std::string> planted;
    for (std::uint32_t n = 1; n <= c.slots; ++n) {
      std::string name = c.planted;
      name.replace(name.find("{}"), 2, std::to_string(n));
      ASSERT_EQ((*c.plant)(pool / name, victim.path()), 0) << c.name << " " << name;
      planted.push_back((pool / name).string());
    }

    log::Capture cap;
    {
      ScopedEnv pool_home("VN_HOME_PATH", home.path().string());
      auto client = make_client();
      ASSERT_TRUE(client) << c.name;
      auto r = rt_.block_on(client->login(router_->apiKey(), router_->secretKey()));
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      for (std::uint32_t n = 1; n <= kTokenSlots; ++n) {
        const fs::path token = pool / ("token_" + std::to_string(n) + ".json");
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(token)), n == c.stored)
            << c.name << ": slot " << n;
      }
      auto out = rt_.block_on(client->logout());
      EXPECT_TRUE(out) << c.name;
    }
    victim.expect_unchanged(c.name);
    const std::string target(kTokenPoolTarget);
    std::vector<std::string> expected;
    for (const std::string &p : planted) {
      expected.push_back("WARN " + target + ": Token pool entry " + p + " is refused: it is " +
                         c.why);
    }
    if (c.stored == 0) {
      expected.push_back("WARN " + target + ": Token pool folder " + pool.string() +
                         " has no slot that can be used safely; the session token is not cached");
    }
    std::vector<std::string> pool_warns;
    for (const auto &w : testing::events_at(cap, "WARN")) {
      if (w.find(target + ":") != std::string::npos) pool_warns.push_back(w);
    }
    EXPECT_EQ(pool_warns, expected) << c.name;
    // What was planted stays as it was: the pool removes nothing of it.
    for (const std::string &p : planted) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << c.name << ": " << p;
    }
  }
}

TEST_F(TokenPoolFolderTest, a_file_in_the_pools_place_leaves_the_login_uncached) {
  TempDir home;
  const fs::path pool = home.path() / "token_pool";
  std::ofstream(pool) << "not a folder\n";
  log::Capture cap;
  login_with_pool_in(home.path(), "a file as the pool");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pool)));
  EXPECT_EQ(slurp(pool), "not a folder\n");
  const auto warns = testing::events_at(cap, "WARN");
  const std::string line = "WARN " + std::string(kTokenPoolTarget) + ": Token pool folder " +
                           pool.string() + " is not a folder; the session token is not cached";
  EXPECT_NE(std::find(warns.begin(), warns.end(), line), warns.end()) << "no \"" << line << "\"";
}

// Whoever may rename the entries of the pool's parent swaps the pool
// folder for a link to another folder and back, again and again, while
// logins run: each login uses the folder it checked, or none, and never
// makes anything through the link.
TEST_F(TokenPoolFolderTest, a_pool_folder_swapped_for_a_link_gets_nothing_through_it) {
  TempDir home;
  const fs::path pool = home.path() / "token_pool";
  const fs::path link = home.path() / "token_pool.link";
  const fs::path elsewhere = home.path() / "elsewhere";
  ASSERT_EQ(::mkdir(pool.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    // One atomic exchange each time: the name always holds the folder or
    // the link. Bounded: the logins below end long before this would.
    for (int k = 0; k < 2'000'000 && !stop.load(); ++k) {
      if (::renameat2(AT_FDCWD, pool.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
        swaps.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  {
    ScopedEnv pool_home("VN_HOME_PATH", home.path().string());
    for (int round = 0; round < 40; ++round) {
      auto client = make_client();
      ASSERT_TRUE(client);
      auto r = rt_.block_on(client->login(router_->apiKey(), router_->secretKey()));
      EXPECT_TRUE(r) << "round " << round << ": " << r.error().display();
      if (r) {
        EXPECT_TRUE(rt_.block_on(client->logout())) << "round " << round;
      }
    }
  }
  stop.store(true);
  swapper.join();
  EXPECT_GT(swaps.load(), 40);
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 0)
      << "files were made through the link";
}

}  // namespace
}  // namespace velvona
