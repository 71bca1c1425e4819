// The SSDP byte formats of the MediaRenderer search: the fixed M-SEARCH
// datagram and the one header read from each answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeway {

// The 129-byte M-SEARCH for MediaRenderers, the same on every call.
std::string_view ssdp_search_datagram() noexcept;

// The description address of one answer: the first run of non-white-space
// after the first line that begins with "location:" (any letter case). The
// bytes are read as UTF-8 with U+FFFD for invalid sequences.
std::optional<std::string> ssdp_answer_location(std::string_view datagram);

}  // namespace lumeway
