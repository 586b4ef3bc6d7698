// Feeds arbitrary bytes to the TWS message decoder, both as one frame payload
// and as a byte stream cut into reads of varying size.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tws/decode.h"
#include "tws/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrel::tws;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    (void)decode_message(input);
    (void)decode_server_hello(input);

    FrameReader reader;
    const std::size_t chunk = size == 0 ? 1 : data[0] % 61 + 1;
    for (std::size_t at = 0; at < size; at += chunk) {
        reader.feed(input.substr(at, chunk));
        while (auto payload = reader.next()) (void)decode_message(*payload);
    }
    return 0;
}
