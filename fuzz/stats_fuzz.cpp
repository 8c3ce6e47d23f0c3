// The Clash API's connections document: any text decodes or fails without harm, by the poll's
// decoder and by the stream's frame decoder (read in place and from a copy). Where both accept a
// text they read the same connections.
#include <string>

#include "fuzz_support.h"
#include "tracking/stats.h"
#include "tracking/stream_frame.h"

using namespace kerv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  auto doc = decodeClashConnections(text);
  if (!doc) FUZZ_CHECK(!doc.error().message.empty());

  static StreamFrameDecoder inPlace;
  static StreamFrameDecoder copied;
  std::string padded(text);
  padded.reserve(text.size() + kStreamFramePadding);
  auto a = inPlace.decode(std::string_view(padded.data(), text.size()), padded.capacity());
  auto b = copied.decode(text, text.size());
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (!a) return 0;
  FUZZ_CHECK(a->size() == b->size());
  for (size_t i = 0; i < a->size(); ++i) {
    FUZZ_CHECK((*a)[i].ID == (*b)[i].ID && (*a)[i].Domain == (*b)[i].Domain);
    FUZZ_CHECK((*a)[i].Upload == (*b)[i].Upload && (*a)[i].Download == (*b)[i].Download);
  }
  if (!doc) return 0;
  FUZZ_CHECK(a->size() == doc->Connections.size());
  for (size_t i = 0; i < a->size(); ++i) {
    const ClashConnection& c = doc->Connections[i];
    const StreamConnection& s = (*a)[i];
    FUZZ_CHECK(s.ID == c.ID && s.SourceIP == c.Metadata.SourceIP);
    FUZZ_CHECK(s.Domain == (c.Metadata.Host.empty() ? c.Metadata.DestinationIP : c.Metadata.Host));
    FUZZ_CHECK(s.Upload == c.Upload && s.Download == c.Download);
  }
  return 0;
}
