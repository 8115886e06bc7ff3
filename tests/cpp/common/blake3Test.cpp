/*
 * Checks BLAKE3 in its plain, keyed, key derivation and extended output modes against digests made
 * with the blake3 Python package. The tables hold no input bytes: a row gives a length and a seed,
 * and splitmix_bytes rebuilds the input from them, so a change to that generator invalidates the
 * tables. The tests feed the input to the one-shot function or to a hasher, and hex turns the
 * result into the text form of the table. The one-shot and the incremental test share a table, so
 * a failure in just one of them points to how input is taken in pieces.
 */
#include "velvona/blake3.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velvona {
namespace {

// Deterministic inputs, the same generator as the one that produced the
// tables below (with the blake3 Python package): successive splitmix64
// outputs, little-endian.
std::vector<std::uint8_t> splitmix_bytes(std::uint64_t seed, std::size_t n) {
  std::vector<std::uint8_t> out;
  // The loop adds eight bytes at a time and can pass n by up to seven, so the extra room avoids
  // another allocation.
  out.reserve(n + 8);
  std::uint64_t x = seed;
  while (out.size() < n) {
    // Only this addition advances the state; the mixing below works on the copy z. Unsigned
    // arithmetic wraps at 64 bits, and the generator depends on that.
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Shifting takes the lowest byte first, so the bytes come out the same whatever the byte order
    // of the machine.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(z >> (8 * i)));
  }
  // Cuts off the surplus of the last group: for n = 1 eight bytes were made and one stays. For n =
  // 0 the loop never ran.
  out.resize(n);
  return out;
}

// Taking a span lets one helper serve both the fixed-size digests and the vectors used for
// extended output. The digits are lower case because the tables are compared as text.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The digest has 64 hex digits for the usual 32 bytes, but 262 digits, or 131 bytes, in the
// extended output table.
struct Vector {
  std::size_t len;
  std::uint64_t seed;
  const char *digest;
};

// Lengths cover every block and chunk boundary up to several tree levels,
// random lengths below 10000 and two inputs over 1 MiB.
const Vector kHashVectors[] = {
    {0, 1000, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, 1001, "641b1708fe6196a17fa2db13819b3774ca12fb2aabaa5a27dbf7b9a7f7e54ef1"},
    {2, 1002, "b976e03c69a7c4f5d422a7ba554e60cd1a01cd80889f4dada0ceb7da43e32992"},
    {63, 1003, "75013dcb16311af3117db43e039c4185c95aaa2963250013eb7478bd3f150589"},
    {64, 1004, "61c84e60980a7b16e2bd83c46e332aeb2cd9c6dd83bfc030b65a4f18694d29b2"},
    {65, 1005, "902576f138a5c728aa81968acde6fa3af469aa8ea8be31c88eb92f5517b94cae"},
    {127, 1006, "a03d509361a0d318bbdc84696843a2ef4f19dd87d7fc532f33aa8ac931787532"},
    {128, 1007, "85644c3c22b17966ae50ed262761e24843f39d6e8426227dfed15e7f767fcfce"},
    {129, 1008, "3880f8efb45b48776785fbba5ba9b3bcea14c1e22076bed36e62009d71df5be9"},
    {1023, 1009, "5c4432aa57de21b0b0de3b05efa2772b399224069c6e0f6f4bdda43d9968a011"},
    {1024, 1010, "0e0771924cf2a89c9f0a473abf4fe921049cd1fc61f092fead1d0c8ea43faeb4"},
    {1025, 1011, "db4b2648a877e8dee78545c392e0f803063a28722ec9026620b9562db3e17daf"},
    {2047, 1012, "243595096df97ba16b37e5487b602dd2cf3eca3566b164776ff996add012d177"},
    {2048, 1013, "3875037a8a2cd180e1e6d1e3db785ae12915fcd9ec53299624b706544899544c"},
    {2049, 1014, "8a45b35c041972e666bcb2aa93cd25243df92dfd89edd480482e741b9f5742c1"},
    {3071, 1015, "aed0567366aa5c4bf5183b6693f5999556d72d712bce8a5c7a90e5ca002b0b9c"},
    {3072, 1016, "7d9289badda8c48c9199edecb7b836b62b9e44fdb3eef24404c0dfa8a1900466"},
    {3073, 1017, "f067be5e19674a8b3195e49dcbaaf560ea75be39d30fcb70aa226c1b0e4d714f"},
    {4095, 1018, "0ad2ab367f92ac5c75aaebd9b710707ea3f32b098a71cb2e925e27248ab1e85c"},
    {4096, 1019, "ac38845827696bf2fed60c56cc9f365544046fafde5e1cbcf5f08b7f68cc75fb"},
    {4097, 1020, "61c50fe1653264368103110f1abe4162c3d090c99c3da8b002049e6bfe4053e1"},
    {5120, 1021, "c9e57eceb3c49030db3c1f94cba1d3eafee87335c05960b89521a4b90f0d65b8"},
    {5121, 1022, "46fc28f54a64b9682eb69d5300ce0140f6f74667018977ce53db4fa5fa65de1b"},
    {7168, 1023, "3d152a4bd50417a589649658c7f3b883b33b5c1e5fa4e5ad65c1f5382e6469a2"},
    {7169, 1024, "dd8253fa2bf917b4d3224bf8857ecd72414d00a70026608eea53c2d6a0adae25"},
    {8191, 1025, "5f583f7b2e302f10d2012bef69d386559de3693a002e15e6a24d885be37c1059"},
    {8192, 1026, "7cd6f7d691882190e94e37f81f34395d08f525c11a8f74586051bd11197c3cab"},
    {8193, 1027, "173b1838a9fdf3293aea3793a92842701b2cd445638d0603a028f4d4e3f678a6"},
    {9999, 1028, "59d7fa8dde0d285e3d53d5d70d7f22b07f15d953f6e07d6410ffad8cb3afad29"},
    {10000, 1029, "ceaa498a382cfb158339de1af63419cf1eb528ea14f113569c09c78e9cc271a2"},
    {16383, 1030, "d2f5e97d15b385dbb11fbbf7170872e4287d389ee958d6d22409be10b1a63a6e"},
    {16384, 1031, "6c5880e00e8a7f9decc24eccb6d3a4f2df4e30d75ac0dde7e136a6afed090cb2"},
    {16385, 1032, "53f231534375f79234ef7e739977e73016e393ceee37409250cef70faf47cab2"},
    {31744, 1033, "a4f76167b5a27c695b37dce8d72a70f5c3f8770d6838cba543dbdda2888bb48a"},
    {31745, 1034, "5cea232c54ee59977b7a33cb3e23fc19855cdac9e24cb847150543847c39b05b"},
    {65536, 1035, "bf295efa539d29a6afc9f5733e5df3de308555e503a2b98fc207f42cf5bdff38"},
    {102400, 1036, "327b677a39204fb2b45e0785745f91778c836a7026de62593339e26cd9e858be"},
    {741, 1037, "2a326deea5934fd34a8a36bf7adffeff97e8abb1dfdbe05c7ebc67ed76a00e77"},
    {1083, 1038, "b67f032c413df792dd0d665346084966fac3d42b6861db2bc59808ca219ed8a5"},
    {1522, 1039, "d8cc31fbcf3467a237263ac89b034154a6b3f223e96024f793f1f1d03f53d1be"},
    {1789, 1040, "7c3568fe814807e2d0aba3727145a81b3ea3a0003567e29591b886076c827a49"},
    {1970, 1041, "315e7f4caa10796ca563248bba3432f8f3f193469abb593a23899714ef7e828b"},
    {2192, 1042, "801b4261828295425df47a8d9d1fc50245dc8fe2068a13449c2c1b3c27136aaa"},
    {3783, 1043, "66d789c39b8b072d795cd6d03822e45fae1d77fed9352f7cea30bdd290daa8fb"},
    {4073, 1044, "79db46e8da71dbc34a6932dcfbf10ec7572146b66b85c72ac0c7da88b987378d"},
    {4233, 1045, "498bf46755165c4a4dd80babf045a867a407b3d3bf05a52470bdfbbe00c700f4"},
    {4386, 1046, "dfacfe0f8516d436cb20338b21adc8a23871c2a18b971c67024ac2c069560a9d"},
    {4625, 1047, "93461c1c8cb63a6faa02f2e17d206c5d74acb5f520b47a44c6652a13604789ca"},
    {5398, 1048, "ba27b7f157ccdd4995deee1c8559a0b16e3b3711038bc2f6ac81f390bea86369"},
    {5839, 1049, "fd1f78fe7e481bba517998964dc448cd78c46694207eed2dbec982b96b7ecfde"},
    {6745, 1050, "c7b39b681049034280488ed1ce0ed9f2d32d5a5de611bd46ee95d3a748c5fc9c"},
    {7889, 1051, "2344fff22ac50f91cd923358d79a633e07fbcb784fd2225f8f8368741a9362bf"},
    {7948, 1052, "ab54b2fe7ddf7f837ef6c82b56fecde2ae285b29645adb952c1cd693145e5a0a"},
    {8405, 1053, "613a4610375f62461b5718f06d354627d2eb82456a19cf5d1b7ab9933ce92161"},
    {8594, 1054, "5e620f629b8aa470ed2752e3f6c9744c6c04a891f9ee3622b94ea112931ed201"},
    {8662, 1055, "2d704141558b67e3f19647b910fcddf1b23a6faa27ff7c6aa1379f036a691738"},
    {8732, 1056, "6275808b0b9d09a2200a513446c6880f30399e0a265e1e8f1a4a4ec9ec2bc935"},
    {8792, 1057, "e7474c24d45351fa30b648a82cc05ccb19f77b3bb22f26de27eaf5e78b2b1d73"},
    {8993, 1058, "34b91cf18070848c3b676b0a5741af02e7b46bd4411faee121248a0934eba745"},
    {9035, 1059, "f90b5b1f2ff86d17d4a20cfee86744d6cb97114be1e31bbb16883b40126372e3"},
    {9560, 1060, "2daa92bb986a5367a1398cfadb64ee0ecbf5393f5636ad9187df7e70d991bb92"},
    {1048577, 1061, "60a360aa05487f50370173d37738c83a4c6b15d247b520fa4d9b22e9b36cc741"},
    {3145851, 1062, "45d975da8da2061cf8b4b4e87ab5d1fbd2f3604b6e5a567547f276203946b40d"},
};

// The seed is 5000 plus the length. These digests also depend on the key built by keyed_key, so a
// change there invalidates them.
const Vector kKeyedVectors[] = {
    {0, 5000, "f5f548abee46bb54fd7284bafb0568683182f20e4894469805b9757cf71746de"},
    {1, 5001, "e4f54231c22ed4df6faf9381ff7f8bf751d23c8f58fedfdc96e0fd7d1e764d19"},
    {64, 5064, "02f220cd50294c996f7d1afe3639b1bc19abf8415fd3ff02fe7071793ecffc88"},
    {1024, 6024, "c4fe34049e05cff89240968092b6c4a46363f3925b87a27c4e5e7a7934c1c38d"},
    {1025, 6025, "ebbe3e6696fcd81179a971e6ef04f54d9e53f52956214ec59cf775c8e4d9ae36"},
    {5000, 10000, "5d7ddb3758ec34a3a1d45a0729c0298c670dd6214e1b487fa8abfce43d265743"},
    {65537, 70537, "a7aac9253b1ab59068c7226513e791ecd4ed27e23442ae04d9afae025c30cc10"},
};

// The seed is 6000 plus the length. The digests belong to the one context string used in the test
// below.
const Vector kDeriveKeyVectors[] = {
    {0, 6000, "02b404754b694fc72ba4abdb35161ab7b8801ddba9758ac83975c3518b54cd24"},
    {32, 6032, "7bebb6662dc35d3a7aa077946b88fe816299bf830e542da87af8f434ce8eb9e5"},
    {2049, 8049, "93d4fef4420100b825676199be4a6cc5fa5f70ed10b96076370c98608e47ccd1"},
};

// The seed is 7000 plus the length. The row of length 0 begins with the same 64 digits as the
// plain empty digest, because extended output continues the normal digest and does not replace it.
const Vector kXofVectors[] = {
    {0, 7000,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
     "e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a"
     "26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda"
     "7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421"
     "cce14d"},
    {100, 7100,
     "1fd5f2d6be8dc3bd3f879d1b6ecf26195ac8e09ab6521817e6c680a96c55be8a"
     "10d35e44465f9b501752f930e623c4c7b08f93518dc84e6dad6cdf1b49501a4f"
     "75fb4c5e6bfd6535ef0ef978ebded6fe87baecab4f7f134d88caa3242e6d9f2b"
     "0d2027446ea6ae7a9a6977d9b8d058dde9aeedb31b87f4174d15e1bcc8f62fe0"
     "250565"},
    {3073, 10073,
     "f0b58a4f994dc5829917b2e655cb711dd297b579d639962cbed74bfe769651d0"
     "899fb089217f8ee5198bab7dda5f873a29ecf0e6e9ca2cdaa24d1316bbf0a6cc"
     "b4c175a2ecd99cc05a29028edfa8d5ed8e592359805384b205f4f4e577646f89"
     "3121374d3be9fed7653b80dc1c6d9ea500453323fb61bb08ad7a28e271f78798"
     "fda3b8"},
};

// The key of kKeyedVectors: splitmix_bytes(7, 32) = d70d3259e4e1cb631c663cf4d73c4c04022ab1ba804098e6cb293e6770eb3a95
std::array<std::uint8_t, 32> keyed_key() {
  // The length asked for must equal the array size: std::copy does not check the target, and with
  // fewer bytes the end of the array would stay uninitialised.
  auto k = splitmix_bytes(7, 32);
  std::array<std::uint8_t, 32> a;
  std::copy(k.begin(), k.end(), a.begin());
  return a;
}

TEST(Blake3, PublishedEmptyDigest) {
  // A default string_view has a null data pointer and length zero, so this also checks that empty
  // text is accepted in that form. It does not depend on the input generator.
  EXPECT_EQ(hex(blake3_hash(std::string_view())),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Blocks have 64 bytes and chunks 1024, so rows such as 1023, 1024 and 1025 test the last byte
// before a boundary, the boundary itself and the first byte after it.
TEST(Blake3, OneShotMatchesReference) {
  for (const auto &v : kHashVectors) {
    const auto input = splitmix_bytes(v.seed, v.len);
    EXPECT_EQ(hex(blake3_hash(input)), v.digest) << "length " << v.len;
  }
}

TEST(Blake3, IncrementalInRandomPiecesMatchesReference) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (const auto &v : kHashVectors) {
    if (v.len > 200000) continue;  // the large inputs take the same paths
    const auto input = splitmix_bytes(v.seed, v.len);
    Blake3 h;
    // The loop header has no step because the pieces vary in length. For the row of length 0 the
    // body never runs, so a hasher that was given nothing is finalized.
    for (std::size_t pos = 0; pos < input.size();) {
      // Mostly small pieces, sometimes one that spans chunks.
      const std::size_t most = rng() % 8 == 0 ? 3000 : 70;
      // A piece can be empty; then update gets an empty span and pos stays where it is. The
      // minimum keeps the last piece inside the input.
      const std::size_t n = std::min<std::size_t>(rng() % (most + 1), input.size() - pos);
      h.update(std::span(input).subspan(pos, n));
      pos += n;
    }
    EXPECT_EQ(hex(h.finalize()), v.digest) << "length " << v.len;
  }
}

TEST(Blake3, FinalizeDoesNotConsumeAndResetStartsOver) {
  const auto input = splitmix_bytes(1011, 1025);  // the row of length 1025
  Blake3 h;
  // Exactly one full chunk is the delicate point: finalize has to treat it as the whole input, yet
  // one more byte turns it into the first of two chunks. If finalize changed the stored state, the
  // digest after the next update would be wrong.
  h.update(std::span(input).first(1024));
  const auto mid = h.finalize();
  EXPECT_EQ(mid, blake3_hash(std::span(input).first(1024)));
  h.update(std::span(input).subspan(1024));
  // Index 11 is the row with length 1025 and seed 1011, the input built above. A row inserted
  // before it would shift the index.
  EXPECT_EQ(hex(h.finalize()), kHashVectors[11].digest);
  // After a reset the hasher must give the digest of empty input, which is row 0.
  h.reset();
  EXPECT_EQ(hex(h.finalize()), kHashVectors[0].digest);
}

TEST(Blake3, KeyedMatchesReference) {
  const auto key = keyed_key();
  for (const auto &v : kKeyedVectors) {
    Blake3 h = Blake3::keyed(key);
    h.update(splitmix_bytes(v.seed, v.len));
    EXPECT_EQ(hex(h.finalize()), v.digest) << "length " << v.len;
    h.reset();  // keeps the key
    // The second pass tells a reset that keeps the key from one that falls back to plain hashing;
    // the first comparison would pass in both cases.
    h.update(splitmix_bytes(v.seed, v.len));
    EXPECT_EQ(hex(h.finalize()), v.digest) << "after reset, length " << v.len;
  }
}

TEST(Blake3, DeriveKeyMatchesReference) {
  for (const auto &v : kDeriveKeyVectors) {
    // The context string goes into the result, so changing a single character of it requires new
    // digests. The key material is passed through update like any other input.
    Blake3 h = Blake3::derive_key("velvona 2026-12-15 test context");
    h.update(splitmix_bytes(v.seed, v.len));
    EXPECT_EQ(hex(h.finalize()), v.digest) << "length " << v.len;
  }
}

TEST(Blake3, ExtendedOutputMatchesReference) {
  for (const auto &v : kXofVectors) {
    const auto input = splitmix_bytes(v.seed, v.len);
    Blake3 h;
    h.update(input);
    // The size of the buffer decides how much output finalize writes. 131 bytes are two output
    // blocks of 64 and three bytes of a third, so block boundaries and a partial block are
    // covered.
    std::vector<std::uint8_t> out(131);
    h.finalize(out);
    EXPECT_EQ(hex(out), v.digest) << "length " << v.len;
    // Every shorter output is a prefix of the longer one.
    std::vector<std::uint8_t> short_out(65);
    // The same hasher is finalized again with 65 bytes, one more than an output block. The 130 hex
    // digits must match the start of the long result, which also shows that the first call left
    // the state alone.
    h.finalize(short_out);
    EXPECT_EQ(hex(short_out), std::string(v.digest).substr(0, 130));
    // Without a buffer the result is the usual 32 bytes, or 64 hex digits.
    EXPECT_EQ(hex(h.finalize()), std::string(v.digest).substr(0, 64));
  }
}

TEST(Blake3, TextAndByteOverloadsAgree) {
  const std::string text = "velvona";
  // Viewing char data through an unsigned byte pointer is allowed by the aliasing rules, so no
  // copy is needed.
  const auto *p = reinterpret_cast<const std::uint8_t *>(text.data());
  EXPECT_EQ(blake3_hash(text), blake3_hash(std::span(p, text.size())));
  Blake3 h;
  // This passes a span of std::byte, so the test compares three argument types: text, unsigned
  // bytes and std::byte.
  h.update(std::as_bytes(std::span(text)));
  EXPECT_EQ(h.finalize(), blake3_hash(text));
}

}  // namespace
}  // namespace velvona
