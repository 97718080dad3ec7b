#include "api/request_framing.h"

#include <algorithm>

#include "common/text.h"

namespace tarvolo::api {
namespace {

constexpr std::size_t MAX_CHUNK_LINE = 1024;

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RequestFramer::Result RequestFramer::refuse(int status) {
  done_ = true;
  final_ = Result{Status::refused, head_size_, head_size_, status, false};
  return final_;
}

RequestFramer::Result RequestFramer::parse_head(std::string_view head) {
  bool has_length = false, chunked = false, encoded = false, expects = false;
  std::size_t line_start = head.find('\n') + 1;  // past the request line
  while (line_start < head.size()) {
    const std::size_t end = head.find('\n', line_start);
    std::string_view line = head.substr(line_start, end - line_start);
    line_start = end + 1;
    // Lines without CR LF are skipped by the request parser too.
    if (line.empty() || line.back() != '\r') continue;
    line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refuse(400);
      const std::uint64_t length = std::stoull(std::string(value));
      if (has_length && length != length_) return refuse(400);
      has_length = true;
      length_ = length;
    } else if (iequals(name, "Transfer-Encoding")) {
      // Only plain chunked coding; anything else could be read two ways.
      if (chunked || !iequals(value, "chunked")) return refuse(400);
      chunked = true;
    } else if (iequals(name, "Content-Encoding")) {
      if (!value.empty() && !iequals(value, "identity")) encoded = true;
    } else if (iequals(name, "Expect")) {
      if (iequals(value, "100-continue")) expects = true;
    }
  }
  if (chunked && has_length) return refuse(400);
  // Compressed bodies are never sent by the page and could grow without bound.
  if (encoded && (chunked || length_ > 0)) return refuse(415);
  if (has_length && length_ > limits_.max_body) return refuse(413);
  body_ = chunked ? Body::chunked : (has_length && length_ > 0 ? Body::length : Body::none);
  wants_continue_ = expects && body_ != Body::none;
  chunk_pos_ = head_size_;
  return Result{};
}

RequestFramer::Result RequestFramer::advance_chunked(std::string_view data) {
  std::size_t pos = chunk_pos_;
  while (true) {
    if (pos - head_size_ > limits_.max_body + limits_.max_chunk_overhead) return refuse(413);
    if (chunk_state_ == Chunk::size_line) {
      const std::size_t nl = data.find('\n', pos);
      if (nl == std::string_view::npos) {
        if (data.size() - pos > MAX_CHUNK_LINE) return refuse(400);
        break;
      }
      std::string_view line = data.substr(pos, nl - pos);
      if (line.size() > MAX_CHUNK_LINE || line.empty() || line.back() != '\r') return refuse(400);
      line.remove_suffix(1);
      std::size_t digits = 0;
      std::uint64_t size = 0;
      while (digits < line.size() && hex_value(line[digits]) >= 0) {
        if (digits == 15) return refuse(400);
        size = size * 16 + static_cast<std::uint64_t>(hex_value(line[digits]));
        ++digits;
      }
      if (digits == 0 || (digits < line.size() && line[digits] != ';')) return refuse(400);
      pos = nl + 1;
      if (size == 0) {
        chunk_state_ = Chunk::last_end;
        continue;
      }
      payload_ += size;
      if (payload_ > limits_.max_body) return refuse(413);
      chunk_left_ = size;
      chunk_state_ = Chunk::data;
    } else if (chunk_state_ == Chunk::data) {
      const std::uint64_t take = std::min<std::uint64_t>(chunk_left_, data.size() - pos);
      pos += static_cast<std::size_t>(take);
      chunk_left_ -= take;
      if (chunk_left_ > 0) break;
      chunk_state_ = Chunk::data_end;
    } else {
      if (data.size() - pos < 2) break;
      // No trailers: the request parser does not take them either.
      if (data.substr(pos, 2) != "\r\n") return refuse(400);
      pos += 2;
      if (chunk_state_ == Chunk::last_end) {
        done_ = true;
        final_ = Result{Status::complete, head_size_, pos, 0, false};
        return final_;
      }
      chunk_state_ = Chunk::size_line;
    }
  }
  chunk_pos_ = pos;
  return Result{Status::need_more, head_size_, 0, 0, wants_continue_};
}

RequestFramer::Result RequestFramer::advance(std::string_view data) {
  if (done_) return final_;
  if (head_size_ == 0) {
    const std::size_t from = scanned_ >= 2 ? scanned_ - 2 : 0;
    const std::size_t end = data.find("\n\r\n", from);
    if (end == std::string_view::npos || end + 3 > limits_.max_head) {
      scanned_ = data.size();
      if (data.size() > limits_.max_head) {
        done_ = true;
        final_ = Result{Status::head_too_large, 0, 0, 431, false};
        return final_;
      }
      return Result{};
    }
    head_size_ = end + 3;
    if (Result r = parse_head(data.substr(0, head_size_)); r.status != Status::need_more) return r;
  }
  switch (body_) {
    case Body::none:
      done_ = true;
      final_ = Result{Status::complete, head_size_, head_size_, 0, false};
      return final_;
    case Body::length:
      if (data.size() - head_size_ >= length_) {
        done_ = true;
        final_ = Result{Status::complete, head_size_,
                        head_size_ + static_cast<std::size_t>(length_), 0, false};
        return final_;
      }
      return Result{Status::need_more, head_size_, 0, 0, wants_continue_};
    case Body::chunked:
      return advance_chunked(data);
  }
  return Result{};
}

}  // namespace tarvolo::api
