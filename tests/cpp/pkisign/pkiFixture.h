#pragma once

#include <string>

namespace pkitest {

// The password of every fixture file but emptypass.p12.
inline constexpr const char* kPassword = "user-pass-1";

// The directory of certificates made by tests/fixtures/pki/make_certs.sh.
// Made once per build tree and UTC day (its "valid" certificates count
// from the day they were made), by whichever test process comes first;
// processes racing each other each build a copy and one rename wins.
const std::string& fixture_dir();
std::string fixture(const std::string& name);

// Runs a shell command; returns its exit status and what it wrote to
// stdout and stderr.
struct Ran {
  int status = -1;
  std::string output;
};
Ran run(const std::string& command);

// A scratch directory of the calling test, removed by the destructor.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
std::string quote(const std::string& s);

// What the openssl command line makes of a base64 signature: whether it
// verifies against the test CA (ignoring validity dates when asked: the
// test CA itself dates from today), the embedded content, and how many
// certificates it carries.
struct Checked {
  bool verified = false;
  std::string content;
  int certificates = 0;
  std::string log;
};
Checked check_signature(const std::string& base64, bool ignore_dates = false);

// "%2B" back to "+"; throws on a malformed escape.
std::string percent_decode(const std::string& text);

}  // namespace pkitest
