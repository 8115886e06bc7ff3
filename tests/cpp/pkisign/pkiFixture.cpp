/*
 * Builds the certificate fixtures with a shell script and uses the openssl command line to judge
 * signatures independently of the code under test. The fixture directory is settled once per
 * process, and both fixture lookups and signature checks go through it. Commands pass through the
 * shell, so paths are quoted before they are joined in.
 */
#include "pkiFixture.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <ctime>

namespace fs = std::filesystem;

namespace pkitest {

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Ran run(const std::string& command) {
  Ran r;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  // A command ended by a signal reports -1, as does one that popen could not start, so 0 means a
  // normal, successful exit.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

static std::string make_temp_dir(const fs::path& parent, const std::string& stem) {
  fs::create_directories(parent);
  std::string tmpl = (parent / (stem + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), tmpl);
  return tmpl;
}

const std::string& fixture_dir() {
  // The language runs this initializer once even with several threads; if it throws, the next call
  // tries again.
  static const std::string dir = [] {
    fs::path script = fs::path(VN_TEST_SOURCE_DIR) / "tests/fixtures/pki/make_certs.sh";
    fs::path parent = fs::path(VN_TEST_BUILD_DIR) / "tests";
    char day[16];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(day, sizeof day, "%Y%m%d", &tm);
    fs::path final_dir = parent / (std::string("pki-fixtures-") + day);
    if (fs::exists(final_dir / "done")) return final_dir.string();

    // Made beside the final directory, so the rename below stays within one file system.
    std::string tmp = make_temp_dir(parent, "pki-fixtures-tmp-");
    Ran made = run("bash " + quote(script.string()) + " " + quote(tmp));
    if (made.status != 0) {
      // Read before the directory that holds it is removed.
      std::string log = read_file(tmp + "/openssl.log");
      fs::remove_all(tmp);
      throw std::runtime_error("make_certs.sh failed: " + made.output + log);
    }
    std::error_code ec;
    fs::rename(tmp, final_dir, ec);
    if (ec) fs::remove_all(tmp);  // another process got there first
    // Losing the race is fine as long as the winner's directory is complete; a rename that failed
    // for another reason ends here.
    if (!fs::exists(final_dir / "done"))
      throw std::runtime_error("no fixture directory at " + final_dir.string());
    return final_dir.string();
  }();
  return dir;
}

std::string fixture(const std::string& name) { return fixture_dir() + "/" + name; }

Scratch::Scratch() : dir_(make_temp_dir(fs::temp_directory_path(), "pkisign-test-")) {}
Scratch::~Scratch() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Checked check_signature(const std::string& base64, bool ignore_dates) {
  Scratch s;
  write_file(s.path("sig.b64"), base64);
  Checked c;
  Ran dec = run("openssl base64 -d -A -in " + quote(s.path("sig.b64")) + " -out " +
                quote(s.path("sig.der")));
  c.log = dec.output;
  if (dec.status != 0) return c;
  std::string cmd = "openssl smime -verify -binary -inform DER -in " + quote(s.path("sig.der")) +
                    " -CAfile " + quote(fixture("ca.pem")) + " -out " +
                    quote(s.path("content.bin"));
  // Skips only the validity dates; the signature and the chain to the test CA are still checked.
  if (ignore_dates) cmd += " -no_check_time";
  Ran ver = run(cmd);
  c.log += ver.output;
  c.verified = ver.status == 0;
  c.content = read_file(s.path("content.bin"));
  Ran certs = run("openssl pkcs7 -inform DER -in " + quote(s.path("sig.der")) +
                  " -print_certs -noout");
  // openssl prints one subject line per certificate, so counting them counts the certificates.
  for (std::size_t at = certs.output.find("subject="); at != std::string::npos;
       at = certs.output.find("subject=", at + 1))
    ++c.certificates;
  return c;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%2" has size 2 and throws, "%2B" has size 3 and passes.
    if (i + 2 >= text.size())
      throw std::invalid_argument("short escape in " + text);
    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    // With the loop's own increment this moves past all three characters of the escape.
    i += 2;
  }
  return out;
}

}  // namespace pkitest
