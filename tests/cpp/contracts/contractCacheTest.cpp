// The contract cache's rules: freshness, directory, sweep, lock, and the
// Parquet file of the table (written, read back, refused when it drifted).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include "velvona/core/contractCache.h"
#include "velvona/core/contractFrame.h"
#include "velvona/log.h"

namespace velvona {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2026-03-04 at hh:mm:ss.ns UTC.
CacheTime at(int day, int h, int m, int s, long ns = 0) {
  // The day is a day of March 2026, so at(3, 23, 59, 0) and at(4, 0, 0, 0) lie one minute apart
  // across midnight UTC.
  return CacheTime(sys_days(year{2026} / March / day) + hours(h) + minutes(m) + seconds(s) +
                   nanoseconds(ns));
}

struct FreshCase {
  const char *what;
  CacheTime mtime, now;
  bool fresh;
};

TEST(CacheFreshness, BoundaryAndDayTable) {
  // Two limits cut the day in UTC, midnight and 06:45. A file counts only if it was written in the
  // same stretch as the reading: 06:44:59.999999999 and 06:45:00 are one nanosecond apart yet in
  // different stretches, so that file is refused. A time stamp later than `now` is refused too,
  // while an equal one is accepted.
  const FreshCase cases[] = {
      {"written 00:10, read 06:44:59", at(4, 0, 10, 0), at(4, 6, 44, 59), true},
      {"written 00:10, read 06:44:59.999999999", at(4, 0, 10, 0), at(4, 6, 44, 59, 999999999), true},
      {"written 00:10, read 06:45:00", at(4, 0, 10, 0), at(4, 6, 45, 0), false},
      {"written 06:44:59.999999999, read 06:45:00", at(4, 6, 44, 59, 999999999), at(4, 6, 45, 0), false},
      {"written 06:45:00, read 23:59:59", at(4, 6, 45, 0), at(4, 23, 59, 59), true},
      {"written 23:59 the day before, read 00:00", at(3, 23, 59, 0), at(4, 0, 0, 0), false},
      {"written a second in the future", at(4, 10, 0, 1), at(4, 10, 0, 0), false},
      {"written tomorrow", at(5, 1, 0, 0), at(4, 10, 0, 0), false},
      {"written the same instant", at(4, 10, 0, 0), at(4, 10, 0, 0), true},
  };
  for (const auto &c : cases) EXPECT_EQ(cache_file_is_fresh(c.mtime, c.now), c.fresh) << c.what;
}

TEST(CacheLockBudget, TextForms) {
  // The largest unit that holds at least one whole is chosen and trailing zeros are dropped: 1500
  // ms gives 1.5s, 500 ms stays 500ms, and 30001 ms keeps its three decimals as 30.001s. Zero has
  // no such unit and is written in nanoseconds.
  const std::pair<nanoseconds, const char *> cases[] = {
      {seconds(30), "30s"},         {milliseconds(1500), "1.5s"}, {milliseconds(500), "500ms"},
      {nanoseconds(0), "0ns"},      {microseconds(1500), "1.5ms"}, {milliseconds(30001), "30.001s"},
  };
  for (const auto &[d, text] : cases) EXPECT_EQ(format_budget(d), text);
}

// Sets or unsets environment variables for one test and restores them.
class Env {
 public:
  void set(const char *name, std::optional<std::string> value) {
    // Only the first change of a name records the old value, so setting the same name twice still
    // restores what stood there before the test.
    if (!saved_.count(name)) {
      // getenv points into the environment itself, which the setenv below may change, so the text
      // is copied before that.
      const char *old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~Env() {
    for (auto &[k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct DirCase {
  const char *what;
  std::optional<std::string> contracts, home_path, home;
  std::optional<std::string> want;  // "<pw>" for the password database's home
};

TEST(CacheDirectory, ResolutionTable) {
  const std::string cwd = fs::current_path().string();
  const DirCase cases[] = {
      {"both set: VN_CONTRACTS_PATH wins", "/c", "/h", "/home/u", "/c"},
      {"VN_HOME_PATH alone, files directly in it", std::nullopt, "/h", "/home/u", "/h"},
      {"HOME joined with .velvona", std::nullopt, std::nullopt, "/home/u", "/home/u/.velvona"},
      {"an empty VN_CONTRACTS_PATH is taken as it is", "", "/h", "/home/u", ""},
      {"VN_CONTRACTS_PATH not UTF-8 counts as unset", "/bad\xff", "/h", "/home/u", "/h"},
      {"HOME empty: the password database", std::nullopt, std::nullopt, "", "<pw>"},
  };
  for (const auto &c : cases) {
    // Built anew in each round, so its destructor puts the environment back before the next row,
    // also when the ASSERT leaves the test early.
    Env env;
    env.set("VN_CONTRACTS_PATH", c.contracts);
    env.set("VN_HOME_PATH", c.home_path);
    env.set("HOME", c.home);
    auto got = resolve_contracts_cache_dir();
    ASSERT_TRUE(got) << c.what;
    if (c.want == "<pw>") {
      EXPECT_TRUE(got->ends_with("/.velvona")) << c.what << ": " << *got;
      // An empty HOME joined like a set one would give exactly /.velvona, so that text must not
      // come out: the home has to come from elsewhere.
      EXPECT_NE(*got, "/.velvona") << c.what;
    } else {
      EXPECT_EQ(*got, *c.want) << c.what;
    }
  }
}

TEST(CacheNames, FileNamesAndRegions) {
  EXPECT_EQ(contracts_cache_file_name("1.5.0-beta.3", "STK", contracts_region("TSE")),
            "contracts-1.5.0-beta.3-STK-TW.parquet");
  for (const char *ex : {"TSE", "OTC", "OES", "TAIFEX"}) EXPECT_EQ(contracts_region(ex), "TW");
  EXPECT_EQ(contracts_region("TIM"), "TIM");
}

// Fixture that gives each test an empty directory of its own and points VN_CONTRACTS_PATH at it,
// so that functions which take no directory, such as the sweep, work there and not in the user's
// cache.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/vn-contracts-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    env_.set("VN_CONTRACTS_PATH", dir_.string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path touch(const std::string &name, CacheTime mtime) {
    const fs::path p = dir_ / name;
    // The unnamed stream closes at the end of this statement. The time must be set after that,
    // since the write would move it to the present.
    std::ofstream(p) << "x";
    set_mtime(p, mtime);
    return p;
  }
  static void set_mtime(const fs::path &p, CacheTime t, bool link = false) {
    // utimensat takes whole seconds and a remainder below one second: 1,500,000,000 ns become 1 s
    // and 500,000,000 ns. The same pair serves as access and modification time. With `link` set,
    // the link's own times change instead of its target's.
    const auto ns = t.time_since_epoch().count();
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, link ? AT_SYMLINK_NOFOLLOW : 0);
  }
  fs::path dir_;
  Env env_;
};

using CacheSweep = TempDir;

TEST_F(CacheSweep, RemovesOnlyOtherVersionsFilesOlderThanThreeDays) {
  // With now at 20 March 12:00 the three-day limit falls on 17 March 12:00, between `four_days`
  // (16 March) and `two_days` (18 March). `a_year` is given to the running version's file, to show
  // that its version protects it whatever its age.
  const CacheTime now = at(20, 12, 0, 0);
  const CacheTime four_days = now - hours(96);
  const CacheTime two_days = now - hours(48);
  const CacheTime a_year = now - days(365);
  struct Case {
    std::string name;
    CacheTime mtime;
    bool removed;
  };
  // The names probe the match at both ends. The running version must be followed by a dash:
  // 1.5.0-beta.30 merely begins like 1.5.0-beta.3 and goes. The name must begin with contracts-
  // and end in .parquet, .parquet.lock or .parquet.tmp, so .bak, .lock.old and the my- prefix
  // stay.
  const Case cases[] = {
      {"contracts-1.4.0-STK-TW.parquet.lock", four_days, true},
      {"contracts-1.4.0-STK-TW.parquet", four_days, true},
      {"contracts-1.4.0-OPT-TW.parquet.tmp", four_days, true},
      {"contracts-1.4.0-beta.1-FUT-TIM.parquet", four_days, true},
      {"contracts-1.4.0-STK-TW.parquet.tmp", two_days, false},  // not yet three days old
      {"contracts-1.5.0-beta.3-STK-TW.parquet", a_year, false},  // the running version
      {"contracts.parquet", four_days, false},
      {"contracts-x.txt", four_days, false},
      // Named like the family, so taken for an old version's: the name is
      // all that tells.
      {"contracts-notes.parquet", four_days, true},
      {"contracts-1.4.0-XYZ-TW.parquet", four_days, true},
      {"contracts-1.5.0-beta.30-STK-TW.parquet", four_days, true},  // not the running version
      {"contracts-1.5.0-beta.3.parquet", four_days, true},
      {"contracts-1.4.0-STK-TW.parquet.bak", four_days, false},
      {"contracts-1.4.0-STK-TW.parquet.lock.old", four_days, false},
      {"my-contracts-1.4.0-STK-TW.parquet", four_days, false},
  };
  for (const auto &c : cases) touch(c.name, c.mtime);
  log::Capture cap;
  remove_stale_cache_files(now);
  std::set<std::string> told, want;
  for (const auto &c : cases) {
    EXPECT_EQ(!fs::exists(dir_ / c.name), c.removed) << c.name;
    if (c.removed) {
      want.insert("INFO velvona::api::api_v1::contracts::cache: Removing old cache file: " +
                  (dir_ / c.name).string());
    }
  }
  // One line a removed file, with its full path, and no other.
  for (const std::string &line : cap.lines()) {
    // Past the time stamp and the level's padding.
    told.insert(line.substr(line.find_first_not_of(' ', line.find('Z') + 1)));
  }
  EXPECT_EQ(told, want) << cap.text();
}

TEST_F(CacheSweep, AnOldLinkIsJudgedByItselfAndRemovedAlone) {
  const CacheTime now = at(20, 12, 0, 0);
  // The target is brand new and the link four days old, so a sweep that looked at the target's
  // time would leave the link in place.
  const fs::path target = touch("keep-me.parquet", now);
  const fs::path link = dir_ / "contracts-1.4.0-STK-TW.parquet";
  fs::create_symlink(target, link);
  set_mtime(link, now - hours(96), /*link=*/true);
  remove_stale_cache_files(now);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));
}

using CacheLockFile = TempDir;

TEST_F(CacheLockFile, ASecondProcessHoldingItTimesOutTheWaiter) {
  // The directory `sub` does not exist yet, so taking the lock has to create it first.
  const std::string lock = (dir_ / "sub" / "contracts-1.5.0-beta.3-STK-TW.parquet.lock").string();
  // The pipe makes the order certain: the parent's read blocks until the child has tried for the
  // lock, so the parent cannot get there first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = acquire_cache_lock_blocking(lock, milliseconds(0));
    const char ok = fd >= 0 ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::sleep(5);  // killed by the parent long before
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  CacheLockFailure why;
  // The waiter gives up after its budget of 120 ms with -1 and fills `why`, where the budget
  // appears in the form of format_budget. The call without `why` below is allowed, and a budget of
  // 0 on a held lock fails too.
  EXPECT_EQ(acquire_cache_lock_blocking(lock, milliseconds(120), &why), -1);
  EXPECT_TRUE(why.timed_out);
  EXPECT_EQ(why.reason, "timed out after 120ms");
  EXPECT_EQ(acquire_cache_lock_blocking(lock, milliseconds(0)), -1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The kernel drops a process's locks when it ends, and waitpid has returned by now, so even a
  // budget of 0 succeeds. The descriptor belongs to the caller, who closes it.
  const int fd = acquire_cache_lock_blocking(lock, milliseconds(0));
  EXPECT_GE(fd, 0);
  ::close(fd);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Whatever is planted at the lock path instead of a file is refused at
// once, and the caller is told why (a FIFO would block the open).
TEST_F(CacheLockFile, AnythingButARegularFileIsRefusedWithItsReason) {
  const std::string lock = (dir_ / "contracts-1.5.0-beta.3-STK-TW.parquet.lock").string();
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "not a regular file"},
      {[&] { fs::create_directory(lock); }, "Is a directory"},
  };
  for (const auto &[plant, says] : cases) {
    fs::remove_all(lock);
    plant();
    CacheLockFailure why;
    EXPECT_EQ(acquire_cache_lock_blocking(lock, milliseconds(0), &why), -1) << says;
    EXPECT_FALSE(why.timed_out);
    EXPECT_EQ(why.reason, "cannot open " + lock + ": " + says);
  }
  // Under a path whose parent is a file, the directory cannot be made.
  std::ofstream(dir_ / "file") << "not a directory";
  const std::string under_file = (dir_ / "file" / "x" / "y.parquet.lock").string();
  CacheLockFailure why;
  EXPECT_EQ(acquire_cache_lock_blocking(under_file, milliseconds(0), &why), -1);
  EXPECT_EQ(why.reason.rfind("cannot create " + (dir_ / "file" / "x").string() + ": ", 0), 0u)
      << why.reason;
}

TEST_F(CacheLockFile, AnExistingLockFileKeepsItsContent) {
  const fs::path lock = dir_ / "x.parquet.lock";
  std::ofstream(lock) << "held before";
  // The lock file may exist already; opening it must not truncate it, as the text read back below
  // shows.
  const int fd = acquire_cache_lock_blocking(lock.string(), milliseconds(0));
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ifstream in(lock);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "held before");
}

// Two rows that differ in code and update_date only. Row b keeps a's symbol TSE2330, so 2317 can
// be found by its code alone, and row a keeps the default update_date, so that an unset value goes
// through the round trip too.
std::vector<ContractWireRow> sample_rows() {
  ContractWireRow a;
  a.security_type = "STK";
  a.exchange = "TSE";
  a.code = "2330";
  a.symbol = "TSE2330";
  a.name = "台積電";
  a.multiplier = 1000;
  a.reference = 585.5;
  ContractWireRow b = a;
  b.code = "2317";
  b.update_date = "2026/03/04";
  return {a, b};
}

using ContractParquet = TempDir;

TEST_F(ContractParquet, AWrittenTableReadsBackTheSame) {
  for (const auto &rows : {sample_rows(), std::vector<ContractWireRow>{}}) {
    auto built = build_contracts_frame(rows);
    ASSERT_TRUE(built) << built.error();
    const std::string path = (dir_ / "t.parquet").string();
    ASSERT_TRUE(write_contracts_parquet(built.value(), path));
    // Writing goes through a name ending in .tmp, which must be gone once the write has succeeded.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    auto back = read_contracts_parquet(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->arrow_table()->num_columns(), 23);
    ASSERT_EQ(back->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto rec = back->row_to_record(i);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->code, rows[i].code);
      EXPECT_EQ(rec->name, rows[i].name);
      EXPECT_EQ(rec->multiplier, rows[i].multiplier);
      EXPECT_EQ(rec->update_date, rows[i].update_date);
    }
  }
}

// A Parquet file of `table`, written as another program would.
void write_foreign(const std::shared_ptr<arrow::Table> &table, const std::string &path) {
  auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1024).ok());
  ASSERT_TRUE(out->Close().ok());
}

TEST_F(ContractParquet, DriftedOrCorruptFilesAreRefused) {
  auto good = build_contracts_frame(sample_rows()).value().arrow_table();
  const std::string path = (dir_ / "c.parquet").string();
  struct Case {
    const char *what;
    std::function<void()> make;
    // Text the error must contain. An empty string is found in any text, so those rows check only
    // that the file is refused.
    const char *says;
  };
  auto multiplier_as_float = [&] {
    // The name and the place of the column stay, only its type changes to double. Two values are
    // given because the sample has two rows and a table needs columns of equal length.
    auto i = good->schema()->GetFieldIndex("multiplier");
    auto dbl = arrow::DoubleBuilder();
    ASSERT_TRUE(dbl.AppendValues({1000.0, 1000.0}).ok());
    std::shared_ptr<arrow::Array> a;
    ASSERT_TRUE(dbl.Finish(&a).ok());
    write_foreign(good->SetColumn(i, arrow::field("multiplier", arrow::float64()),
                                  std::make_shared<arrow::ChunkedArray>(a)).ValueOrDie(),
                  path);
  };
  const Case cases[] = {
      {"a column of another type", multiplier_as_float, "column 14 is multiplier: double"},
      {"a column missing", [&] { write_foreign(good->RemoveColumn(22).ValueOrDie(), path); },
       "the file has 22 columns, not 23"},
      {"columns in another order",
       [&] {
         write_foreign(good->SelectColumns({1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                            16, 17, 18, 19, 20, 21, 22}).ValueOrDie(),
                       path);
       },
       "column 0 is exchange"},
      {"not Parquet at all", [&] { std::ofstream(path) << "PAR1 but not really"; }, ""},
      {"a cut file",
       [&] {
         // Parquet keeps its metadata at the end of the file, so cutting a good file in half takes
         // that away.
         ASSERT_TRUE(write_contracts_parquet(build_contracts_frame(sample_rows()).value(), path));
         fs::resize_file(path, fs::file_size(path) / 2);
       },
       ""},
      // Opened as a file, a FIFO without a writer blocks the open for ever.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a directory", [&] { fs::create_directory(path); }, "not a regular file"},
  };
  for (const auto &c : cases) {
    // The path must be free for mkfifo and create_directory; on the first round there is nothing
    // to remove, which is not an error.
    fs::remove(path);
    c.make();
    auto r = read_contracts_parquet(path);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.what << ": " << r.error();
  }
}

TEST_F(ContractParquet, PlantedLinksAreNeverFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  const std::string path = (dir_ / "c.parquet").string();
  // The link stands where the writer puts its temporary file. Opening that name plainly would
  // write through it into the victim.
  fs::create_symlink(victim, path + ".tmp");
  auto frame = build_contracts_frame(sample_rows()).value();
  ASSERT_TRUE(write_contracts_parquet(frame, path));
  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "precious");
  // A cache file that is a link is not read through it.
  fs::remove(path);
  fs::create_symlink(victim, path);
  EXPECT_FALSE(read_contracts_parquet(path));
}

TEST(ContractMerge, EmptyPartsAndMismatchedColumns) {
  auto rows = sample_rows();
  ContractFrame merged;
  merge_contracts_frame(merged, build_contracts_frame({}).value());
  EXPECT_FALSE(merged.has_columns());
  merge_contracts_frame(merged, build_contracts_frame(rows).value());
  EXPECT_EQ(merged.size(), 2u);
  merge_contracts_frame(merged, build_contracts_frame(rows).value());
  EXPECT_EQ(merged.size(), 4u);
  auto t = build_contracts_frame(rows).value().arrow_table();
  // A part with 22 columns does not fit the 23 already there; it is left out and the size stays at
  // 4.
  merge_contracts_frame(merged, ContractFrame(t->RemoveColumn(0).ValueOrDie()));
  EXPECT_EQ(merged.size(), 4u);
  // The lookup over merged chunks: a code match wins over a symbol match.
  auto hit = find_contract_in_group(merged, "STK", "exchange", "TSE", "2317");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->code, "2317");
  EXPECT_FALSE(find_contract_in_group(merged, "STK", "exchange", "tse", "2317"));
  EXPECT_FALSE(find_contract_in_group(ContractFrame(), "STK", "exchange", "TSE", "2317"));
}

}  // namespace
}  // namespace velvona
