// libFuzzer target for the request framer and the limited JSON reader of the
// local API (run through scripts/fuzz). Besides crashes it checks that
// feeding the bytes in two parts gives the verdict of feeding them whole, and
// that an accepted JSON body equals the library parser's reading.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/request_framing.h"
#include "api/request_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvolo::api::RequestFramer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarvolo::api::FramingLimits limits;
  limits.max_head = 4096;
  limits.max_body = 2048;
  limits.max_chunk_overhead = 512;

  RequestFramer whole(limits);
  const auto a = whole.advance(text);
  RequestFramer split(limits);
  const std::size_t cut = size ? data[size - 1] % (size + 1) : 0;
  auto b = split.advance(text.substr(0, cut));
  if (b.status == RequestFramer::Status::need_more) b = split.advance(text);
  if (a.status != b.status || a.size != b.size || a.refusal != b.refusal ||
      a.head_size != b.head_size)
    std::abort();
  if (a.status == RequestFramer::Status::complete && (a.size > size || a.size < a.head_size))
    std::abort();

  const auto parsed = tarvolo::api::parse_json_body(text);
  if (parsed.problem == tarvolo::api::JsonBodyProblem::none) {
    const auto expected = nlohmann::ordered_json::parse(text, nullptr, false);
    if (expected.is_discarded() || expected != parsed.value) std::abort();
  }
  return 0;
}
