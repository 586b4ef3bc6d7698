// Feeds arbitrary text to the stream decoder and every message it yields to
// the event conversion.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "debug_log.h"
#include "dxtrade/stream_messages.h"

// The build defines __cpp_concepts for <expected>; that holds only where the
// compiler makes its special members conditionally trivial.
static_assert(std::is_trivially_copy_constructible_v<std::expected<int, int>>);
static_assert(!std::is_trivially_copy_constructible_v<std::expected<std::string, int>>);
static_assert(std::is_trivially_destructible_v<std::expected<int, int>>);

// Rejection lines would only bury the fuzzer's own output.
void kestrel::stderr_line(std::string_view) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrel::dxtrade;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    DecodedText decoded = decode_stream_text(text);
    if (decoded.tracking_id && decoded.tracking_id->size() != 36) std::abort();
    for (StreamMessage& message : decoded.messages) {
        (void)kind_name(message);
        (void)to_broker_events(std::move(message));
    }
    return 0;
}
