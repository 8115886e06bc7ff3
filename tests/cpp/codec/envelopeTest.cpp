// The reply envelope: header first, then the typed envelope on status 200 or
// the error body otherwise, with the detail rendered into one text.

#include <gtest/gtest.h>

#include <random>

#include "codecTestUtil.h"

namespace codec_test {
namespace {

// A small payload record for the typed envelope.
struct UsageOut {
  std::int64_t bytes = 0;
  std::int64_t limit_bytes = 0;
  std::int32_t connections = 0;
};
// The pointer parameter is never read; its type alone selects this description. The names given
// here are the map keys, and they also appear in failure texts such as "missing field `bytes`".
constexpr auto codec_record(UsageOut*) {
  return record<UsageOut>("UsageOut", field<&UsageOut::bytes>("bytes"),
                          field<&UsageOut::limit_bytes>("limit_bytes"),
                          field<&UsageOut::connections>("connections"));
}

// The value 10 under "bytes" is what the successful cases print as "ok 10".
const std::string kUsage = M(3) + S("bytes") + U(10) + S("limit_bytes") + U(1000) + S("connections") + U(1);

// An empty detail leaves the key out altogether. That differs from passing NIL or S(""), which are
// encoded bytes and therefore not empty: they write a detail that is nil or an empty text.
std::string status(std::uint64_t code, const std::string& detail = "") {
  return detail.empty() ? M(1) + S("status_code") + U(code) : M(2) + S("status_code") + U(code) + S("detail") + detail;
}

// Works as status does: without a response the map has one key, not a response of nil.
std::string reply(const std::string& st, const std::string& response = "") {
  return response.empty() ? M(1) + S("status") + st : M(2) + S("status") + st + S("response") + response;
}

// "ok" for the typed record, "error <code>: <detail>", or "decode[<pass>]: <text>".
std::string outcome_of(const std::string& bytes) {
  // The result holds one of three alternatives. The first two are probed with get_if, and whatever
  // remains must be the decode failure that std::get takes.
  auto r = read_reply<UsageOut>(as_bytes(bytes));
  if (auto* ok = std::get_if<Response<UsageOut>>(&r)) {
    return "ok " + std::to_string(ok->response.bytes);
  }
  if (auto* e = std::get_if<ReplyError>(&r)) return "error " + std::to_string(e->code) + ": " + e->detail;
  const auto& f = std::get<ReplyDecodeFailure>(r);
  // in_header tells which pass failed, so a case can require the right text from the right pass.
  return std::string(f.in_header ? "decode[header]: " : "decode[typed]: ") + f.error.text;
}

TEST(CodecEnvelope, ReplyOutcomes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // "truncated" keeps 5 bytes: the map header, the header of the key "status" and its letters
  // "sta". The key announces six letters, so the failure is about data and not about a marker, as
  // it is for the empty input. In details, texts inside a list or map are quoted while a bare text
  // is not. An empty text still counts as a detail, but an empty list or map does not, and the
  // header's detail or "no detail" takes its place.
  std::vector<Case> cases = {
      {"success", reply(status(200), kUsage), "ok 10"},
      {"success, detail nil", reply(status(200, NIL), kUsage), "ok 10"},
      {"extra key first", M(3) + S("trace") + (M(1) + S("a") + M(0)) + S("status") + status(200) + S("response") + kUsage,
       "ok 10"},
      {"status positional", reply(A(1) + U(200), kUsage), "ok 10"},
      {"whole reply positional", A(2) + (A(1) + U(200)) + kUsage,
       "decode[header]: array had incorrect length, expected 1"},
      {"no response on 200", reply(status(200)), "decode[typed]: missing field `response`"},
      {"bad payload", reply(status(200), M(0)), "decode[typed]: missing field `bytes`"},
      {"no status", M(1) + S("response") + kUsage, "decode[header]: missing field `status`"},
      {"status twice", M(2) + S("status") + status(200) + S("status") + status(200),
       "decode[header]: duplicate field `status`"},
      {"no code", reply(M(0)), "decode[header]: missing field `status_code`"},
      {"negative code", reply(M(1) + S("status_code") + NEG(-1)),
       "decode[header]: invalid value: integer `-1`, expected u32"},
      {"code 2^32", reply(M(1) + S("status_code") + U64(1ull << 32)),
       "decode[header]: invalid value: integer `4294967296`, expected u32"},
      {"code 2^32-1", reply(status(4294967295u)), "error 4294967295: no detail"},
      {"detail true", reply(status(200, TRUE_), kUsage),
       "decode[header]: invalid type: boolean `true`, expected a string, array, or null"},
      {"404 header detail", reply(status(404, S("not found"))), "error 404: not found"},
      {"500 body detail", reply(status(500, NIL), M(1) + S("detail") + S("boom")), "error 500: boom"},
      {"body detail preferred", reply(status(500, S("header")), M(1) + S("detail") + S("body")), "error 500: body"},
      {"500 nothing", reply(status(500)), "error 500: no detail"},
      {"empty detail text", reply(status(500, S(""))), "error 500: "},
      {"body undecodable", reply(status(400, A(2) + S("a") + S("b")), S("oops")), "error 400: \"a\", \"b\""},
      {"detail map", reply(status(400, M(2) + S("price") + U(0) + S("qty") + S("x"))),
       "error 400: price: 0; qty: \"x\""},
      {"detail map of list", reply(status(400, M(1) + S("price") + A(2) + U(1) + U(2))), "error 400: price: [1, 2]"},
      {"empty detail array", reply(status(400, A(0))), "error 400: no detail"},
      {"empty detail map falls back", reply(status(400, S("h")), M(1) + S("detail") + M(0)), "error 400: h"},
      {"body nil", reply(status(401, S("h")), NIL), "error 401: h"},
      {"body empty array", reply(status(401, S("h")), A(0)), "error 401: h"},
      {"detail floats", reply(status(400, A(3) + F64(2.0) + F64(1.5) + NEG(-3))), "error 400: 2, 1.5, -3"},
      {"truncated", reply(status(200), kUsage).substr(0, 5), "decode[header]: IO error while reading data: unexpected end of file"},
      {"empty", "", "decode[header]: IO error while reading marker: failed to fill whole buffer"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of(c.bytes), c.want) << c.name;
}

// The reading order in its plain form: the header, then the typed
// envelope on 200 or the error body otherwise.
std::string header_first_outcome(const std::string& bytes) {
  // Both passes are given this same input, the whole reply and not a remainder left over by the
  // header.
  auto in = as_bytes(bytes);
  auto header = decode_response_header(in);
  if (!header) return "decode[header]: " + header.error().text;
  // Any status but 200 leads to an error reply, even when the response would decode as a usage
  // record. The strings built here must be spelled exactly as outcome_of spells them, since the
  // test compares the two as text.
  if (header.value().status.status_code != 200) {
    ReplyError e = reply_error(in, header.value());
    return "error " + std::to_string(e.code) + ": " + e.detail;
  }
  auto typed = decode_response<UsageOut>(in);
  if (!typed) return "decode[typed]: " + typed.error().text;
  return "ok " + std::to_string(typed.value().response.bytes);
}

// read_reply takes a whole 200 reply in one pass; every reply, cut
// anywhere or with any byte changed, reads as the header-first order does.
TEST(CodecEnvelope, OnePassReadAgreesWithHeaderFirstOrder) {
  // The replies differ in what a single pass meets first. In the second the response comes before
  // the status, and in the third the index keys 1 and 0 do the same, so the payload is reached
  // before the code is known. The last one is refused by the header pass.
  const std::string replies[] = {
      reply(status(200), kUsage),
      M(3) + S("trace") + (M(1) + S("a") + A(2) + NIL + U(3)) + S("response") + kUsage + S("status") + status(200, S("d")),
      M(2) + U(1) + kUsage + U(0) + status(200),
      reply(status(404, S("not found")), kUsage),
      reply(status(500, NIL), M(1) + S("detail") + S("boom")),
      A(2) + (A(1) + U(200)) + kUsage,
  };
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (const std::string& full : replies) {
    // The cuts run from the empty input to the complete reply, and the first disagreement ends the
    // test with the bytes in hex.
    for (std::size_t n = 0; n <= full.size(); ++n) {
      const std::string cut = full.substr(0, n);
      ASSERT_EQ(outcome_of(cut), header_first_outcome(cut)) << to_hex(cut);
    }
    for (int round = 0; round < 2000; ++round) {
      std::string b = full;
      // The right side of an assignment is evaluated first, so the new byte is drawn before the
      // position. Splitting the line the other way round would make a printed seed produce
      // different changes.
      b[rng() % b.size()] = static_cast<char>(rng() & 0xff);
      ASSERT_EQ(outcome_of(b), header_first_outcome(b)) << "seed=" << seed << " " << to_hex(b);
    }
  }
}

TEST(CodecEnvelope, DetailKeysMustBeTexts) {
  // The status is decoded directly here, without an envelope around it, so the texts carry no pass
  // prefix.
  EXPECT_EQ(outcome<ResponseStatus>(status(400, M(1) + U(1) + U(2))), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(outcome<ResponseStatus>(status(400, BIN("x"))),
            "invalid type: byte array, expected a string, array, or null");
  // A bin is accepted as a key when its bytes are text, and is printed like one, although a bin as
  // the whole detail is refused just above.
  auto bin_key = read<ResponseStatus>(status(400, M(1) + BIN("k") + U(2)));
  ASSERT_TRUE(bin_key);
  EXPECT_EQ(*bin_key.value().detail, "k: 2");
}

TEST(CodecEnvelope, NestingBudgetSharedByEveryPass) {
  // Builds n one-element arrays inside each other with a nil at the centre, so n is the depth the
  // reader has to descend.
  auto nest = [](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += A(1);
    return s + NIL;
  };
  // The nested value sits under an unknown key ahead of the status. It is only skipped, yet
  // skipping spends the budget too: 100 levels pass and 1100 fail in the header pass. The exact
  // limit is not pinned down by these two.
  std::string shallow = M(3) + S("x") + nest(100) + S("status") + status(200) + S("response") + kUsage;
  std::string deep = M(3) + S("x") + nest(1100) + S("status") + status(200) + S("response") + kUsage;
  EXPECT_EQ(outcome_of(shallow), "ok 10");
  EXPECT_EQ(outcome_of(deep), "decode[header]: depth limit exceeded");
}

}  // namespace
}  // namespace codec_test
