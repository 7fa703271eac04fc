/*
 * Makes WINDOWS_WORDS the set that system_words() hands out by reference.
 */
#include "worker/system_words.h"

namespace voice {

const SystemWords& system_words() { return WINDOWS_WORDS; }

}  // namespace voice
