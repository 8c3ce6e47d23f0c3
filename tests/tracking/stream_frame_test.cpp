/*
 * Checks that StreamFrameDecoder reads a JSON list of connections into the same records as
 * decodeClashConnections, and that one decoder can be reused without stale results or memory that
 * stays outsized. The table-driven tests pass each text through decodeBothWays, which runs both
 * decoders, compares them and hands back the connections as flat strings, or nullopt when the
 * frame is refused. The last two tests keep a single decoder over several frames, so the order of
 * their decode calls is part of what they check.
 */
#include "tracking/stream_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracking/stats.h"

namespace kerv {
namespace {

// A connection as "id|source|domain|upload|download", for comparing lists at a glance.
std::string line(std::string_view id, std::string_view source, std::string_view domain, int64_t up,
                 int64_t down) {
  // Empty fields leave their separators standing, so a connection with nothing set reads "|||0|0".
  // Values are not escaped, so a "|" inside one would blur the field borders.
  return std::string(id) + "|" + std::string(source) + "|" + std::string(domain) + "|" +
         std::to_string(up) + "|" + std::to_string(down);
}

// The frame decoded where it lies (padding readable) and from a copy (no padding): both must
// agree, and with the poll's decoder on what it reads.
std::optional<std::vector<std::string>> decodeBothWays(const std::string& text) {
  std::string padded = text;
  // The reserve must come before data() is taken, as it may move the text. It guarantees that the
  // bytes the decoder may read past the end belong to this string, and capacity() tells it so; the
  // second call passes the bare size, which promises no such room.
  padded.reserve(text.size() + kStreamFramePadding);
  // One decoder for each call, so the second decode cannot disturb the first result, which is
  // still read further down.
  StreamFrameDecoder inPlace;
  StreamFrameDecoder copied;
  auto a = inPlace.decode(std::string_view(padded.data(), text.size()), padded.capacity());
  auto b = copied.decode(text, text.size());
  EXPECT_EQ(a.has_value(), b.has_value()) << text;
  auto poll = decodeClashConnections(text);
  // Only one disagreement is allowed: the poll accepts and the frame decoder refuses. Such a text
  // must contain the word "trailing", so a new case of this kind needs that word in its input. The
  // reverse, a frame accepted that the poll refuses, fails in the else branch.
  if (poll.has_value() && !a.has_value()) {
    EXPECT_NE(text.find("trailing"), std::string::npos) << "the poll reads it: " << text;
  } else {
    EXPECT_EQ(a.has_value(), poll.has_value()) << text;
  }
  // EXPECT does not stop the function, so this guards the dereferences below even after a mismatch
  // has been reported.
  if (!a || !b) return std::nullopt;
  std::vector<std::string> lines, copiedLines, pollLines;
  // line() builds owned strings, so the returned list stays valid after the local decoders are
  // gone.
  for (const auto& c : *a) lines.push_back(line(c.ID, c.SourceIP, c.Domain, c.Upload, c.Download));
  for (const auto& c : *b)
    copiedLines.push_back(line(c.ID, c.SourceIP, c.Domain, c.Upload, c.Download));
  EXPECT_EQ(lines, copiedLines) << text;
  if (poll) {
    for (const auto& c : poll->Connections) {
      pollLines.push_back(line(c.ID, c.Metadata.SourceIP,
                               c.Metadata.Host.empty() ? c.Metadata.DestinationIP : c.Metadata.Host,
                               c.Upload, c.Download));
    }
    EXPECT_EQ(lines, pollLines) << text;
  }
  return lines;
}

TEST(StreamFrame, ReadsWhatTheCountingNeedsAsThePollDoes) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> connections;
  };
  const std::vector<Case> cases = {
      {"sing-box's shape",
       R"({"downloadTotal":10,"uploadTotal":20,"connections":[{"id":"c1","metadata":{"network":"tcp",)"
       R"("type":"VLESS","sourceIP":"203.0.113.5","destinationIP":"93.184.216.34","sourcePort":"51234",)"
       R"("destinationPort":"443","host":"example.com","inboundUser":"","extra":{"x":[1,2]}},"upload":100,)"
       R"("download":200,"start":"2025-03-01T10:00:00Z","chains":["direct",null],"rule":"final"}],"memory":5})",
       {"c1|203.0.113.5|example.com|100|200"}},
      {"no host: the destination address",
       R"({"connections":[{"id":"c1","metadata":{"destinationIP":"198.51.100.1","host":""}}]})",
       {"c1||198.51.100.1|0|0"}},
      {"names in any letter case",
       R"({"CONNECTIONS":[{"ID":"c2","Metadata":{"SOURCEIP":"1.2.3.4","Host":"h"},"Upload":1,"DownLoad":2}]})",
       {"c2|1.2.3.4|h|1|2"}},
      {"escapes in texts and names",
       R"({"connections":[{"i\u0064":"c\"3\\","metadata":{"host":"caf\u00e9.example","sourceIP":"::1"}}]})",
       {"c\"3\\|::1|caf\xc3\xa9.example|0|0"}},
      {"nulls leave members empty; a null connection is an empty one",
       R"({"connections":[{"id":null,"metadata":null,"upload":null,"start":null,"chains":null},null],"downloadTotal":null})",
       {"|||0|0", "|||0|0"}},
      {"a repeated member: the last wins, metadata read into the same record",
       R"({"connections":[{"id":"a","id":"b","metadata":{"host":"h"},"metadata":{"sourceIP":"s"},"upload":1,"upload":2}]})",
       {"b|s|h|2|0"}},
      {"a repeated list replaces the first",
       R"({"connections":[{"id":"a"},{"id":"b"}],"connections":[{"id":"c"}]})",
       {"c|||0|0"}},
      {"the connections null", R"({"connections":null})", {}},
      {"an empty list", R"({"connections":[]})", {}},
      {"the literal null", "null", {}},
      {"white space around the document", " {\"connections\":[{\"id\":\"x\"}]}\n", {"x|||0|0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeBothWays(c.text);
    // ASSERT because the next line dereferences the result; a refused frame therefore ends the
    // whole test, and later cases do not run.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.connections);
  }
}

// Anything the poll's decoder refuses in the members the counting depends on drops the frame.
TEST(StreamFrame, AWrongTypeOrBadJsonDropsTheFrame) {
  // Some refusals are easy to miss: 1e3 is a whole number but not written as an integer, and
  // 9223372036854775808 is one more than int64_t can hold. sourcePort, start and chains never
  // reach the compared strings, yet a wrong type in them still drops the frame.
  for (const char* bad : {
           R"({"connections":[{"id":5}]})",
           R"({"connections":[{"id":"a","metadata":{"sourcePort":443}}]})",
           R"({"connections":[{"id":"a","metadata":"x"}]})",
           R"({"connections":[{"id":"a","upload":1.5}]})",
           R"({"connections":[{"id":"a","upload":1e3}]})",
           R"({"connections":[{"id":"a","download":"7"}]})",
           R"({"connections":[{"id":"a","download":9223372036854775808}]})",
           R"({"connections":[{"id":"a","start":1}]})",
           R"({"connections":[{"id":"a","chains":[1]}]})",
           R"({"connections":[{"id":"a","chains":"direct"}]})",
           R"({"connections":[5]})",
           R"({"connections":{}})",
           R"({"downloadTotal":"x"})",
           R"({"uploadTotal":0.5})",
           R"([1,2])",
           R"("text")",
           R"({"connections":[{"id":"a")",
           "{bad",
           // Text after the document: the poll reads the first value, a frame must be one.
           R"({"connections":[]} trailing)",
           "nope",
           "",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeBothWays(bad));
  }
}

// The decoder is reused frame after frame: a bad frame leaves nothing behind, and a smaller frame
// after a larger one is read whole.
TEST(StreamFrame, ReusedAcrossFrames) {
  StreamFrameDecoder decoder;
  std::string big = R"({"connections":[)";
  // Each upload equals its index, so 999 in the last entry shows that the list was read to its end
  // and in order.
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) big += ',';
    big += R"({"id":"c)" + std::to_string(i) + R"(","upload":)" + std::to_string(i) + "}";
  }
  big += "]}";
  auto first = decoder.decode(big, big.size());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1000u);
  EXPECT_EQ(first->back().Upload, 999);
  // A capacity of 0 claims no readable bytes past the text; the frame must still be judged on its
  // content. The failure is placed between two good frames so that anything it left behind would
  // show in the next one.
  EXPECT_FALSE(decoder.decode(R"({"connections":[{"id":1}]})", 0));
  auto small = decoder.decode(R"({"connections":[{"id":"only"}]})", 0);
  ASSERT_TRUE(small);
  // ASSERT, since front() on an empty list is undefined.
  ASSERT_EQ(small->size(), 1u);
  EXPECT_EQ(small->front().ID, "only");
}

// A frame of empty entries, three bytes each, is far inside the byte bound but would take 64
// bytes of views per entry: the connection cap drops it, and the memory it took is given back at
// the next, smaller frame. A steady frame above the kept amount keeps what it took.
TEST(StreamFrame, ConnectionCapAndOutsizedFramesGiveTheirMemoryBack) {
  auto emptyEntries = [](size_t n) {
    std::string frame = R"({"connections":[)";
    // The result is 3n + 17 bytes: 16 for the opening, 3n - 1 for the entries with their commas,
    // and 2 for the close. For n = 2 that is 23.
    frame.reserve(n * 3 + 20);
    for (size_t i = 0; i < n; ++i) frame += i > 0 ? ",{}" : "{}";
    return frame + "]}";
  };
  constexpr size_t kKept = size_t{64} << 10;
  StreamFrameDecoder decoder(kKept);
  // The cap is inclusive: exactly this many entries must pass, and one more must fail.
  const std::string atCap = emptyEntries(kMaxStreamConnections);
  auto read = decoder.decode(atCap, atCap.size());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), kMaxStreamConnections);
  EXPECT_FALSE(decoder.overCap());

  const std::string over = emptyEntries(kMaxStreamConnections + 1);
  auto dropped = decoder.decode(over, over.size());
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(decoder.overCap());
  // The number is spelled out here rather than taken from kMaxStreamConnections, so the two have
  // to be kept in step.
  EXPECT_NE(dropped.error().message.find("more than 250000 connections"), std::string::npos)
      << dropped.error().message;
  // Checked before another decode, while the dropped frame's memory is still held. Twice the cap
  // leaves room for storage that grows by doubling, but not for growth that ignores the cap.
  EXPECT_GE(decoder.parserCapacity(), over.size());
  EXPECT_LE(decoder.connectionCapacity(), 2 * kMaxStreamConnections);

  const std::string small = R"({"connections":[{"id":"a"}]})";
  auto one = decoder.decode(small, small.size());
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().ID, "a");
  EXPECT_FALSE(decoder.overCap());
  // Both limits lie far below the kept 64 KiB, so the outsized buffers must really have been
  // replaced by ones fitted to this 28-byte frame, not merely trimmed to the kept amount.
  EXPECT_LT(decoder.parserCapacity(), size_t{1024});
  EXPECT_LT(decoder.connectionCapacity(), size_t{16});

  const std::string steady = emptyEntries(40000);  // 120 KB, above the kept 64 KiB
  ASSERT_TRUE(decoder.decode(steady, steady.size()));
  // Measured after the first steady frame, because that one may still have to grow the buffers.
  // The repeats must match exactly: a smaller or larger value would mean memory is being
  // reallocated between frames of equal size.
  const size_t parser = decoder.parserCapacity();
  const size_t views = decoder.connectionCapacity();
  EXPECT_GE(parser, steady.size());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(decoder.decode(steady, steady.size()));
    EXPECT_EQ(decoder.parserCapacity(), parser);
    EXPECT_EQ(decoder.connectionCapacity(), views);
  }
  // An explicit release goes down to zero, ignoring the kept amount given to the constructor.
  decoder.release();
  EXPECT_EQ(decoder.parserCapacity(), 0u);
  EXPECT_EQ(decoder.connectionCapacity(), 0u);
}

}  // namespace
}  // namespace kerv
