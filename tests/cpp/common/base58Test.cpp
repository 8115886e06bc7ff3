/*
 * Checks base58 encoding and decoding against a fixed table, with random round trips, and against
 * the Python base58 package run as a child process. A round trip cannot notice a mistake shared by
 * encoder and decoder, so the table and the package supply outside answers. The hex helpers carry
 * bytes between these sources and the code. Random tests put their seed in the trace, so a failing
 * input can be generated again. Bad input goes through both the throwing decoder and the one that
 * returns an optional. The comparison test needs a POSIX shell and python3 with the package
 * installed.
 */
#include "velvona/base58.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace velvona {
namespace {

// Reads two digits per byte, so "3a" becomes 58. Writing the bound as i + 1 < size keeps it
// correct for an empty string, where size - 1 would wrap around; an odd last digit is dropped.
std::vector<std::uint8_t> from_hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Each leading 00 byte in hex stands as one '1' in text, and the rest is a number in base 58. So
// 3a, which is 58 = 1 * 58 + 0, becomes "21", because '2' is digit one and '1' is digit zero.
struct Vector {
  const char *hex;
  const char *text;
};

// Made with the base58 Python package: edge bytes, leading zero runs and
// random strings up to 172 bytes.
const Vector kVectors[] = {
    {"", ""},
    {"00", "1"},
    {"000000", "111"},
    {"000001", "112"},
    {"01", "2"},
    {"39", "z"},
    {"3a", "21"},
    {"ff", "5Q"},
    {"00ff", "15Q"},
    {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "11111111111111111111111111111111"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627",
     "1fAhYWqs6ctsWHNZtpYJNB9BxxQPq4Pa5LkbLC3wpAHLipXE7tXVY"},
    {"000000000064", "111112j"},
    {"6615", "8ma"},
    {"e6cfb4", "2LXZu"},
    {"0085e6d69135", "1G7CvcuA"},
    {"fa6df025e7c0bc1f", "itUoShkCYTx"},
    {"449a115e969e587c265167e540", "6iQrmUDzM2VrcpwC1u"},
    {"43740f868032f589aacc41928368ec6574e82f5a2cfc98a4",
     "79fJtVDjQzDSbna1bH219mLdPDebem43M"},
    {"0000f883fa402041167711921e1369233f18fb1c8ff8a9a11eb024424b6868bed334",
     "11Hj6qBJzdrWcBwf8fEaRJ4xt1nLV9bXdjVakX7p8E7QAF"},
    {"00004d686e0d16491cb8d6beff2cbb1bcbccead62aaf3e68c1413e55c13b126a37c8799dec1fc51953943b9d3cd8",
     "11SAkrtem7ToJQ2XLTUkbiB7Z4BNQLP7S8Uf9hRb2WZxxxozyNmEZ55DogwqLj"},
    {"e31766fb8936bbb9427d353c41a8d3d8a64d69e09c87bb2dcfa1034db65329aa5466f47870b371420ceaf14ce7570f5e4aa4234a66eeafd3eccad6388f0534aa",
     "5YLX3F7CVF9s1ZFCmdK1HMHZ94rrES1WTHzchNhyazwHFgeEp5pUHMLHMbR3km63tgHcHhQ4nEwVRzyEWZNj419b"},
    {"2bfb89b078c657975be7bfe97449606cea2ef0897004ec265cf34ede9ecfb2a6045c09cce29e1ab20b584f998c52f350b9ed7380631549c500f1e2d6a45ebc38bc3112557739d2584fd69523ca8eb8bb5ca35bcdb3ca176ecd499a0319c9f219610c1fe5",
     "2i9ExtpgyEiHxsGP8cDwgh62QV7L6SaznYngLS5eqh3p8Tncr5YTD8jPz4GkFjd2XDZJxa8Ms4a2RViiX7F9dp47FuftoDeJDs891JHWaEHSAPF4bJNfcnUtMNoWThifpcbQixB9e"},
    {"ef1fe31fb13d6710c40828ae8ba644730fba20e5c16d2f83629b19351a2d8c3f3ac772b6de86e333a4f4e6c0d4ef9840e7fac359ed97604867ea7b607005874e6cf83eebdbc3f6487665e082414ac497f7817eb53cd55963e7a341d804d1fcaa5cc416948311cddeb5b3e11d6380dd96c267cdada2c0d98893b6ef9e01cd9f45879ffa82189c138c2c19991dd33a356be6a561b71ef2c0722527aecbe25a3cc432cfd53e929a2a7fd9b5494f",
     "c7jxrhpDYqZSddwqNDDSEhkuAydUe81V7jsgF7aKU2esMNEwbg5rz9eqgbnyydKjQbfbP3VsM74Rs8wDGoaHCUyyJ4w179EW36bbhBvEJY9PudSFYiKa3WeGtNNe3DmVbXqqSLRyjXvxWnhpKhSk54cHstcUWEpSe4LDzdZ9MHaHi6vcSFYeBQf9Qx4s5EPStBF4vPKa6eeK1tDcJYkEnFrqsRnyRFZzU1sZRLxcDDY"},
};

TEST(Base58, KnownVectorsBothWays) {
  for (const auto &v : kVectors) {
    const auto bytes = from_hex(v.hex);
    EXPECT_EQ(base58_encode(bytes), v.text) << v.hex;
    EXPECT_EQ(base58_decode(v.text), bytes) << v.text;
  }
}

TEST(Base58, RandomRoundTrips) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int i = 0; i < 500; ++i) {
    // Creates zero to three zero bytes. Together with n = 0 below, this also produces empty and
    // all-zero inputs.
    std::vector<std::uint8_t> bytes(rng() % 4);  // leading zeros
    const std::size_t n = rng() % 80;
    for (std::size_t k = 0; k < n; ++k) bytes.push_back(static_cast<std::uint8_t>(rng()));
    const std::string text = base58_encode(bytes);
    // The random tail can itself begin with a zero byte, so the run is counted in the finished
    // input and not taken from the starting size.
    std::size_t zeros = 0, ones = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    while (ones < text.size() && text[ones] == '1') ++ones;
    EXPECT_EQ(ones, zeros);
    ASSERT_EQ(base58_decode(text), bytes) << text;
  }
}

std::string to_hex(const std::vector<std::uint8_t> &bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The PyPI base58 package is the reference: random inputs of every length
// class, the wide-limb edges (4-byte and 5-digit chunks) and inputs far
// longer than any login record, encoded there and here.
TEST(Base58, AgreesWithTheReferenceEncoder) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::vector<std::uint8_t>> inputs;
  // Seventeen lengths with zero, one or two leading zero bytes give 51 inputs. The first is empty
  // and becomes a blank line, for which the script prints a blank line too.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 64, 255, 256, 1000, 4096}) {
    for (int zeros = 0; zeros < 3; ++zeros) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(zeros), 0);
      for (std::size_t k = 0; k < n; ++k) bytes.push_back(static_cast<std::uint8_t>(rng()));
      inputs.push_back(std::move(bytes));
    }
  }
  // The two extremes: the largest number that fits in 300 bytes, and an input that is nothing but
  // leading zeros.
  inputs.push_back(std::vector<std::uint8_t>(300, 0xff));
  inputs.push_back(std::vector<std::uint8_t>(300, 0));

  // Process id and seed in the name keep runs at the same time from sharing files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vn-base58-" + std::to_string(::getpid()) + "-" + std::to_string(seed));
  std::filesystem::create_directories(dir);
  // A failed ASSERT returns from the test at once, so the directory is removed by a destructor.
  // The error_code overload reports a failed removal through ec, since an exception leaving a
  // destructor would end the program.
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{dir};
  {
    // The inner block closes the stream, and so flushes it, before Python opens the file;
    // otherwise the script could see a shortened list.
    std::ofstream in(dir / "in.txt");
    for (const auto &b : inputs) in << to_hex(b) << "\n";
  }
  // The script stands in single quotes for the shell and therefore must not contain any. It prints
  // one line per input in the same order, which the loop below relies on.
  const std::string cmd =
      "python3 -c 'import base58, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    print(base58.b58encode(bytes.fromhex(line.strip())).decode())' " +
      (dir / "in.txt").string() + " > " + (dir / "out.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "the reference encoder (PyPI base58) did not run";
  // Declared after cleanup, so it is closed before the directory is removed.
  std::ifstream out(dir / "out.txt");
  std::string expected;
  for (const auto &b : inputs) {
    // Without this check a short output would leave a stale or empty text to compare with.
    ASSERT_TRUE(std::getline(out, expected)) << "reference output ended early";
    ASSERT_EQ(base58_encode(b), expected) << "input of " << b.size() << " bytes";
    ASSERT_EQ(base58_decode(expected), b) << "text of " << expected.size() << " characters";
  }
}

TEST(Base58, LeadingOnesDecodeToZeroBytes) {
  // The parentheses matter: they ask for three zero bytes, while braces would make a vector of the
  // two bytes 3 and 0.
  EXPECT_EQ(base58_decode("111"), std::vector<std::uint8_t>(3, 0));
  EXPECT_EQ(base58_decode("112"), (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(base58_decode(""), std::vector<std::uint8_t>{});
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  // Positions count bytes from zero. Printable characters, the space included, are quoted in the
  // message and others are shown in hex. The two-byte letter in the c3 row is reported by its
  // first byte, and the row with a zero byte needs an explicit length so that the string does not
  // end there.
  const struct {
    std::string text;
    std::size_t position;
    const char *message;
  } rows[] = {
      {"0", 0, "invalid base58 character '0' at position 0"},
      {"abcO", 3, "invalid base58 character 'O' at position 3"},
      {"1I", 1, "invalid base58 character 'I' at position 1"},
      {"l", 0, "invalid base58 character 'l' at position 0"},
      {"2NEpo7TZRRrLZSi2U ", 17, "invalid base58 character ' ' at position 17"},
      {"+", 0, "invalid base58 character '+' at position 0"},
      {std::string("ab\0c", 4), 2, "invalid base58 character 0x00 at position 2"},
      {"\xc3\xa9", 0, "invalid base58 character 0xc3 at position 0"},
      {"abc\n", 3, "invalid base58 character 0x0a at position 3"},
  };
  for (const auto &row : rows) {
    try {
      base58_decode(row.text);
      // Reached only when nothing was thrown. It records a failure without leaving the test, so
      // the remaining rows still run.
      ADD_FAILURE() << "no error for " << row.message;
    } catch (const Base58Error &e) {
      EXPECT_STREQ(e.what(), row.message);
      EXPECT_EQ(e.position(), row.position);
      EXPECT_EQ(e.character(), row.text[row.position]);
    }
    std::string error;
    // The decoder that does not throw must refuse the same text and give the same message through
    // its pointer.
    EXPECT_EQ(base58_try_decode(row.text, &error), std::nullopt);
    EXPECT_EQ(error, row.message);
  }
  // This is the row with the trailing space, minus the space, and it also shows that the error
  // pointer may be left out.
  EXPECT_EQ(base58_try_decode("2NEpo7TZRRrLZSi2U"),
            (std::vector<std::uint8_t>{'H', 'e', 'l', 'l', 'o', ' ', 'W', 'o', 'r', 'l', 'd', '!'}));
}

}  // namespace
}  // namespace velvona
