#include "recognition/recognizer.h"

namespace voice {

ResultBatch SpellRecognizer::_consume_raw(const Json&) { return {}; }

}  // namespace voice
