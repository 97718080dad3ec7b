#pragma once
// Where one HTTP/1.1 request ends in the bytes read from a connection, decided
// before any handler runs: the head must be complete and within its limit,
// the body framed by Content-Length or chunked coding and within the body
// limit. Incremental: feed it the growing buffer again after every read.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvolo::api {

struct FramingLimits {
  std::size_t max_head = 64 * 1024;
  std::size_t max_body = 8 * 1024 * 1024;  // payload, after removing chunk framing
  // Chunk framing may add this much on top of the payload.
  std::size_t max_chunk_overhead = 1024 * 1024;
};

class RequestFramer {
 public:
  enum class Status {
    need_more,       // not all of the request is here yet
    complete,        // bytes [0, size) are the request
    refused,         // answer `refusal` to the head [0, head_size) and close
    head_too_large,  // no usable head: answer 431 and close
  };
  struct Result {
    Status status = Status::need_more;
    std::size_t head_size = 0;
    std::size_t size = 0;
    int refusal = 0;  // 400, 413 or 415
    // The head asks for "100 Continue" and its body has not all arrived.
    bool wants_continue = false;
  };

  explicit RequestFramer(FramingLimits limits = {}) : limits_(limits) {}

  // `data` begins at the request's first byte and only ever grows between calls.
  Result advance(std::string_view data);
  [[nodiscard]] bool head_complete() const { return head_size_ != 0; }
  void reset() { *this = RequestFramer(limits_); }

 private:
  enum class Body { none, length, chunked };
  enum class Chunk { size_line, data, data_end, last_end };

  Result refuse(int status);
  Result parse_head(std::string_view head);
  Result advance_chunked(std::string_view data);

  FramingLimits limits_;
  std::size_t scanned_ = 0;    // where the search for the head's end resumes
  std::size_t head_size_ = 0;  // 0 until the head is complete
  bool wants_continue_ = false;
  Body body_ = Body::none;
  std::uint64_t length_ = 0;
  // Chunked bodies
  Chunk chunk_state_ = Chunk::size_line;
  std::size_t chunk_pos_ = 0;
  std::uint64_t chunk_left_ = 0;
  std::uint64_t payload_ = 0;
  Result final_{};
  bool done_ = false;
};

}  // namespace tarvolo::api
