// What the recognizer needs to know of a Vosk model's conf/model.conf: when
// libvosk's decoders close an utterance by themselves. Kaldi's endpoint rule 5
// closes one after --endpoint.rule5.min-utterance-length seconds (20 unless the
// file says otherwise) with no trailing silence, so the cut can land inside a word.
#pragma once

#include <cstdint>
#include <string_view>

namespace voice {

// Kaldi's default for --endpoint.rule5.min-utterance-length, in milliseconds.
constexpr std::int64_t DEFAULT_FORCED_CUT_MS = 20000;

// The forced cut that a model.conf text sets, read the way Kaldi reads config
// files (one --name=value a line, '#' starts a comment, '_' and '-' alike, the
// last setting wins); DEFAULT_FORCED_CUT_MS when it sets none it can parse.
std::int64_t forced_cut_ms_from_conf(std::string_view conf);

}  // namespace voice
