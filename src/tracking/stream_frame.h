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

// The most connections one frame may list; a frame with more is dropped whole (the stream logs
// it). A connection in sing-box's shape takes about 345 bytes of a frame (270 at the least), so a
// frame within the stream's 64 MiB bound holds 200,000 to 250,000 real connections at most: the
// cap drops no frame of a real sing-box that the byte bound lets through. What it bounds is the
// decoded views (64 bytes a connection, 16 MiB at the cap), which a frame of empty entries (3
// bytes each) would otherwise grow to 1.3 GB within the byte bound.
inline constexpr size_t kMaxStreamConnections = 250'000;
// The memory a decoder keeps between frames without question. Above it, the parser's buffers and
// the views are given back as soon as a frame needs less than half of them: an outsized frame's
// memory is held until the next frame only, while a stream of steadily large frames keeps its own
// and allocates nothing. (The parser's buffers follow the frame's bytes, about 5 per byte of
// frame, so a frame at the 64 MiB bound takes some 320 MB for as long as that.)
inline constexpr size_t kStreamKeptFrameBytes = size_t{16} << 20;

// Reused from frame to frame: after the largest frame so far, decoding allocates nothing.
class StreamFrameDecoder {
 public:
  // keptBytes: kStreamKeptFrameBytes unless a test sets it.
  explicit StreamFrameDecoder(size_t keptBytes = kStreamKeptFrameBytes);

  // Decodes one connections document. readable: the bytes that may be read from text.data();
  // with at least text.size() + kStreamFramePadding the text is parsed where it lies, else it is
  // copied into a buffer of the decoder's own first. The connections and their views stay valid
  // until the next call, and as long as text does. A frame listing more than
  // kMaxStreamConnections fails (overCap() tells it from a malformed one).
  Result<std::span<const StreamConnection>> decode(std::string_view text, size_t readable);
  // Whether the last decode failed for the connection cap.
  bool overCap() const { return overCap_; }
  // Gives the parser's buffers and the views back (the next frame allocates what it needs).
  void release();

  // What the decoder holds: the parser's capacity in frame bytes, the views' in connections.
  size_t parserCapacity() const { return parser_.capacity(); }
  size_t connectionCapacity() const { return connections_.capacity(); }

 private:
  size_t keptBytes_;
  simdjson::ondemand::parser parser_;
  std::vector<StreamConnection> connections_;
  std::string padded_;
  size_t lastCount_ = 0;  // connections read from the last frame
  bool overCap_ = false;
};

}  // namespace kerv
