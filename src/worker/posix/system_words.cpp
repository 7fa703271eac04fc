/*
 * Hands out the macOS message set as a static constant.
 */
#include "worker/system_words.h"

namespace voice {

const SystemWords& system_words() { return MACOS_WORDS; }

}  // namespace voice
