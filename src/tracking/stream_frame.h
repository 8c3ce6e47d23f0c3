// One frame of the connections stream, read without building a tree: a frame arrives every
// interval and holds every open connection (3.5 MB for 10,000), so it is walked once with
// simdjson's on-demand parser and only what the counting needs is kept, as views.
//
// The frame is the poll's document and follows its decoding rules (support/json_read.h) for the
// members read: names match without regard to ASCII case, a null leaves a member empty, a value of
// the wrong type anywhere in a connection drops the frame. What the on-demand walk does not do:
// members no connection field takes are skipped by their structure without checking their scalars;
// a string with bytes that are not UTF-8 or a \u escape of a lone surrogate fails the frame (the
// stream's text frames are UTF-8 by the protocol, and sing-box writes neither); and anything but
// white space after the document fails it too (a frame is one document).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kerv {

// What the counting reads of one connection. Views into the frame or the decoder's buffers.
struct StreamConnection {
  std::string_view ID;
  std::string_view SourceIP;
  std::string_view Domain;  // the host, else the destination address
  int64_t Upload = 0;
  int64_t Download = 0;
};

// The domain of a connection's traffic rows: its host, else its destination address. The one
// place of this rule for the poll, the stream and the frame decoder.
inline std::string_view trafficDomain(std::string_view host, std::string_view destinationIP) {
  return host.empty() ? destinationIP : host;
}

// Bytes past a frame's end that the parser reads (they need not hold anything in particular).
inline constexpr size_t kStreamFramePadding = simdjson::SIMDJSON_PADDING;

// Reused from frame to frame: after the largest frame so far, decoding allocates nothing.
class StreamFrameDecoder {
 public:
  // Decodes one connections document. readable: the bytes that may be read from text.data();
  // with at least text.size() + kStreamFramePadding the text is parsed where it lies, else it is
  // copied into a buffer of the decoder's own first. The connections and their views stay valid
  // until the next call, and as long as text does.
  Result<std::span<const StreamConnection>> decode(std::string_view text, size_t readable);

 private:
  simdjson::ondemand::parser parser_;
  std::vector<StreamConnection> connections_;
  std::string padded_;
};

}  // namespace kerv
