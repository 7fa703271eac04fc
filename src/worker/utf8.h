// Text from outside the worker (device names, library error texts) made safe
// for the game, which reads every datagram as UTF-8.
#pragma once

#include <string>

namespace voice {

// `text` unchanged when it is valid UTF-8; otherwise each maximal ill-formed
// part is replaced by U+FFFD, as Unicode recommends.
std::string valid_utf8(std::string text);

}  // namespace voice
