#include "recognition/recognizer.h"

namespace voice {

ResultBatch SpellRecognizer::_rollover() { return {}; }

}  // namespace voice
