// Random speech cases for the fuzzer. Scripts mix spell words in their
// canonical and alias spellings, fireballs joined from halves, deliberately
// ambiguous spell words, ordinary words and lone fireball halves, with the
// usual gaps, pauses that end a segment, long pauses and stretches joined
// with no gap at all; long scripts keep talking past the decoder's length
// limit, and a lead-in of random length puts the rollover anywhere in a word.
// Edits: none, a dropout in a pause or inside a word, a noise gate with or
// without a margin, a release from inside a word to 300 ms after it, or a
// gate and a release together.
#pragma once

#include <cstdint>

#include "tools/speech_fuzzer/speech_case.h"

namespace voice::fuzz {

// The same seed and model kind give the same case.
SpeechCase random_case(const ModelKind& model, std::uint64_t seed);

}  // namespace voice::fuzz
