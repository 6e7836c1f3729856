// Arbitrary bytes as a request (the daemon's side) and as an answer (the
// command line's side): reading never crashes, and whatever reads must
// write out and read back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/answer.h"
#include "protocol/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto request = protocol::read_request(bytes)) {
        auto back = protocol::read_request(protocol::write_request(*request));
        if (!back || *back != *request) abort();
        (void)protocol::kind_of(*request);
    } else {
        (void)protocol::message_of(request.error());
    }

    if (auto answer = protocol::read_answer(bytes)) {
        auto back = protocol::read_answer(protocol::write_answer(*answer));
        if (!back || *back != *answer) abort();
        if (auto refused = std::get_if<protocol::answer::Refused>(&*answer))
            (void)protocol::message_of(refused->problem);
    }
    return 0;
}
