#include "recognition/sequence_matcher.h"

namespace voice {

std::vector<EditBlock> edit_script(const std::vector<std::string>&, const std::vector<std::string>&) { return {}; }

}  // namespace voice
