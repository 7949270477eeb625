// Replies of the responder, byte for byte, without any socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshdns/dns.h"
#include "meshdns/wire.h"
#include "query.h"

namespace quenby::meshdns {
namespace {

using testing::Bytes;
using testing::Denied;
using testing::kA;
using testing::kAAAA;
using testing::kANY;
using testing::Query;
using testing::QueryWithOpt;

// Each test gets a fresh server with the same four-entry table. Replies are built by calling
// `answer` on raw bytes, so no socket is involved.
class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_->Set({{"nas", {100, 64, 0, 2}},
                  {"a.b", {100, 64, 0, 3}},
                  {"x", {100, 64, 0, 4}},
                  {"Bücher", {100, 64, 0, 5}}});
  }
  // Gives nullopt when the server would send no reply, and the reply bytes otherwise.
  std::optional<Bytes> Answer(const Bytes& q) { return server_->answer(q); }

  std::unique_ptr<Server> server_ = Server::New();
};

// Sizes traced: the header is 12 bytes and the name is 3+"nas"+5+"vemto"+0, which is 11, so the
// name ends at 23. After that come 4 bytes of QTYPE/QCLASS and 16 of answer. The pointer 0xC00C
// names offset 12, where the question name starts.
TEST_F(AnswerTest, PositiveAnswerLayout) {
  Bytes q = Query(0xBEEF, {"nas", "vemto"}, kA);
  Bytes want = {
      0xBE, 0xEF,              // ID
      0x81, 0x80,              // QR RD, RA NOERROR
      0x00, 0x01,              // QDCOUNT copied
      0x00, 0x01,              // ANCOUNT
      0x00, 0x00, 0x00, 0x00,  // NSCOUNT, ARCOUNT
      3, 'n', 'a', 's', 5, 'v', 'e', 'm', 't', 'o', 0,
      0x00, 0x01, 0x00, 0x01,  // QTYPE, QCLASS
      0xC0, 0x0C,              // name: pointer to offset 12
      0x00, 0x01, 0x00, 0x01,  // A, IN
      0x00, 0x00, 0x00, 0x1E,  // TTL 30
      0x00, 0x04, 100, 64, 0, 2,
  };
  auto got = Answer(q);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  // p + 20 with p just past the name.
  EXPECT_EQ(got->size(), 23u + 20u);
}

// Every header field of the query other than ID and QDCOUNT is ignored:
// flags are set fresh, RD always on, the class answered is IN.
TEST_F(AnswerTest, HeaderAndClassOfQueryIgnored) {
  Bytes q = Query(7, {"nas", "vemto"}, kA, /*qclass=*/3);
  q[2] = 0xFE;  // QR, opcode 15, AA, TC, RD off
  // 0x7F sets the Z bits and RCODE 15 with RA off; the reply still carries exactly 0x80 here.
  q[3] = 0x7F;
  q[4] = 0x12;  // QDCOUNT 0x1234 echoed as given
  q[5] = 0x34;
  q[10] = 0x00;
  auto got = Answer(q);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[2], 0x81);
  EXPECT_EQ((*got)[3], 0x80);
  EXPECT_EQ((*got)[4], 0x12);
  EXPECT_EQ((*got)[5], 0x34);
  // p is the offset of QTYPE, so QCLASS sits at p+2. The answer starts at p+4 with a 2-byte
  // pointer and a 2-byte type, which puts its CLASS at p+8.
  size_t p = q.size() - 4;
  EXPECT_EQ((*got)[p + 2], 0x00);  // QCLASS of the question echoed: 3
  EXPECT_EQ((*got)[p + 3], 0x03);
  EXPECT_EQ((*got)[p + 8], 0x00);  // CLASS of the answer: IN
  EXPECT_EQ((*got)[p + 9], 0x01);
}

// One parameter set: a label for failure messages, the question's labels and the address expected
// back.
struct Found {
  const char* what;
  std::vector<std::string> labels;
  IPv4 want;
};

class AnswerFound : public AnswerTest, public ::testing::WithParamInterface<Found> {};

// The reply must be the query plus exactly 16 answer bytes. Bytes from offset 12 on must match the
// query, so "NAS" is echoed as "NAS" and not lowered. The last four bytes hold the address.
TEST_P(AnswerFound, AnswersTableAddressAndKeepsQuestionCase) {
  const Found& c = GetParam();
  Bytes q = Query(0x0102, c.labels, kA);
  auto got = Answer(q);
  ASSERT_TRUE(got) << c.what;
  ASSERT_EQ(got->size(), q.size() + 16) << c.what;
  EXPECT_EQ((*got)[3], 0x80) << c.what;
  EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), got->begin() + 12)) << c.what;
  EXPECT_EQ((IPv4{got->end()[-4], got->end()[-3], got->end()[-2], got->end()[-1]}), c.want) << c.what;
}

// Labels {"a","b","vemto"} must reach the "a.b" entry, and {"x","vemto","vemto"} the "x" entry.
// The table stores "Bücher", so the lower, upper and xn-- forms must all find it.
INSTANTIATE_TEST_SUITE_P(
    Names, AnswerFound,
    ::testing::Values(Found{"lower case", {"nas", "vemto"}, {100, 64, 0, 2}},
                      Found{"upper case", {"NAS", "VEMTO"}, {100, 64, 0, 2}},
                      Found{"mixed case", {"nAs", "Vemto"}, {100, 64, 0, 2}},
                      Found{"dot inside a label", {"nas", "vemto."}, {100, 64, 0, 2}},
                      Found{"name with a dot", {"a", "b", "vemto"}, {100, 64, 0, 3}},
                      Found{"suffix twice", {"x", "vemto", "vemto"}, {100, 64, 0, 4}},
                      Found{"UTF-8 name", {"bücher", "vemto"}, {100, 64, 0, 5}},
                      Found{"UTF-8 upper case", {"BÜCHER", "vemto"}, {100, 64, 0, 5}},
                      Found{"IDNA ASCII form", {"xn--bcher-kva", "vemto"}, {100, 64, 0, 5}},
                      Found{"IDNA ASCII form upper case", {"XN--BCHER-KVA", "VEMTO"},
                            {100, 64, 0, 5}}));

// Each case expects exactly `Denied(query)`: the whole query echoed with 0x81 0x83, meaning QR and
// RD, then RA with RCODE 3 (NXDOMAIN). This includes AAAA and ANY for a name that is in the table.
TEST_F(AnswerTest, UnknownForeignAndNonATypesGetEcho) {
  struct Case {
    const char* what;
    Bytes query;
  };
  const Case cases[] = {
      {"AAAA for a known name", Query(1, {"nas", "vemto"}, kAAAA)},
      {"ANY for a known name", Query(2, {"nas", "vemto"}, kANY)},
      {"unknown device", Query(3, {"nobody", "vemto"}, kA)},
      {"the suffix alone", Query(4, {"vemto"}, kA)},
      {"empty name before the suffix", Query(5, {"", "vemto"}, kA)},
      {"root name", Query(6, {}, kA)},
      {"outside the suffix", Query(7, {"example", "com"}, kA)},
      {"suffix not on a label boundary", Query(8, {"nasvemto"}, kA)},
      {"device name without suffix", Query(9, {"nas"}, kA)},
      {"trailing data kept", [] {
         // Five bytes after the question; the denial must copy them unchanged.
         Bytes q = Query(10, {"nas", "vemto"}, kAAAA);
         q.insert(q.end(), {1, 2, 3, 4, 5});
         return q;
       }()},
  };
  for (const auto& c : cases) {
    auto got = Answer(c.query);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, Denied(c.query)) << c.what;
  }
}

// p is the 12-byte header plus the 11-byte name. The positive answer is p+20 bytes whether or not
// an OPT record came in, and ARCOUNT is zeroed.
TEST_F(AnswerTest, OptRecordEchoedByDenyDroppedFromAnswer) {
  Bytes known = QueryWithOpt(0x1111, {"nas", "vemto"}, kA);
  auto got = Answer(known);
  ASSERT_TRUE(got);
  size_t p = 12 + 11;
  EXPECT_EQ(got->size(), p + 20);
  EXPECT_EQ((*got)[10], 0);
  EXPECT_EQ((*got)[11], 0);  // ARCOUNT 0, no OPT

  // A denial copies the query, so the OPT record and ARCOUNT 1 come back as sent.
  Bytes unknown = QueryWithOpt(0x2222, {"nobody", "vemto"}, kA);
  got = Answer(unknown);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Denied(unknown));
  EXPECT_EQ((*got)[11], 1);  // ARCOUNT 1, OPT echoed
}

// Every case must yield no reply at all, not even a denial.
TEST_F(AnswerTest, MalformedQueriesGetNoReply) {
  Bytes good = Query(9, {"nas", "vemto"}, kA);
  struct Case {
    const char* what;
    Bytes query;
  };
  std::vector<Case> cases = {
      {"compression pointer as the name", [] {
         // Compression pointers are refused even where, as here, offset 12 would point at the name
         // itself.
         Bytes q = testing::Header(1);
         q.insert(q.end(), {0xC0, 0x0C, 0, 1, 0, 1});
         return q;
       }()},
      {"compression pointer after a label", [] {
         Bytes q = testing::Header(1);
         q.insert(q.end(), {3, 'n', 'a', 's', 0xC0, 0x0C, 0, 1, 0, 1});
         return q;
       }()},
      {"reserved label type 0x40", [] {
         // 0x41 has top bits 01, a reserved label type, with a length of 1 in the low bits.
         Bytes q = testing::Header(1);
         q.insert(q.end(), {0x41, 'x', 0, 0, 1, 0, 1});
         return q;
       }()},
      {"reserved label type 0x80", [] {
         Bytes q = testing::Header(1);
         q.insert(q.end(), {0x81, 'x', 0, 0, 1, 0, 1});
         return q;
       }()},
      {"label runs past the end", [] {
         Bytes q = testing::Header(1);
         q.insert(q.end(), {10, 'n', 'a', 's'});
         return q;
       }()},
      {"no zero byte", [] {
         Bytes q = testing::Header(1);
         q.insert(q.end(), {3, 'n', 'a', 's'});
         return q;
       }()},
      {"header only", testing::Header(1)},
      {"QCLASS missing", Bytes(good.begin(), good.end() - 2)},
      {"QCLASS cut short", Bytes(good.begin(), good.end() - 1)},
      {"QTYPE missing", Bytes(good.begin(), good.end() - 4)},
  };
  // Every length from 0 to 11 is shorter than the 12-byte header.
  for (size_t n = 0; n < 12; ++n) cases.push_back({"short header", Bytes(good.begin(), good.begin() + n)});
  for (const auto& c : cases) {
    EXPECT_FALSE(Answer(c.query)) << c.what << " (" << c.query.size() << " bytes)";
  }
}

// `readName(msg, offset)` joins label bytes with '.' and sets end just past the zero byte. Traced
// from offset 1: length 3, bytes "a.B", zero at 5, so end is 6.
TEST(ReadName, LabelsAndOffsets) {
  Bytes msg = {0xFF, 3, 'a', '.', 'B', 0, 0xFF};
  auto n = readName(msg, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "a.B");  // label bytes as they are, case kept
  EXPECT_EQ(n->end, 6u);

  Bytes root = {0};
  n = readName(root, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "");
  EXPECT_EQ(n->end, 1u);

  // An offset equal to the message size has no length byte to read.
  EXPECT_FALSE(readName(root, 1));  // offset at the end
  // Label bytes are not checked: the label {0x00, 0xFF} followed by "x" gives the 4-byte text
  // "\0\xFF.x".
  Bytes binary = {2, 0, 0xFF, 1, 'x', 0};
  n = readName(binary, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, std::string("\0\xFF.x", 4));
}

TEST(ReadName, LongNameOfTinyLabels) {
  // Nothing limits labels or length but the datagram itself.
  Bytes msg;
  // 700 one-byte labels give 700 letters and 699 dots, 1399 characters; end is 1401, the whole
  // message.
  for (int i = 0; i < 700; ++i) msg.insert(msg.end(), {1, 'a'});
  msg.push_back(0);
  auto n = readName(msg, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text.size(), 700u * 2 - 1);
  EXPECT_EQ(n->end, msg.size());
}

// Calls `deny` directly on a query carrying OPT; the result must match the helper's flag rewrite
// byte for byte.
TEST(Deny, EchoesWholeQueryWithNXDomainFlags) {
  Bytes q = QueryWithOpt(0x3333, {"z"}, kA);
  Bytes got = deny(q);
  EXPECT_EQ(got, Denied(q));
}

}  // namespace
}  // namespace quenby::meshdns
