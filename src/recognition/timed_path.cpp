#include "recognition/recognizer.h"

namespace voice {

ResultBatch SpellRecognizer::_consume(const Json&, bool, double) { return {}; }

std::set<int> SpellRecognizer::_reconcile_committed(const std::vector<std::string>&) const { return {}; }

}  // namespace voice
