#include "worker/quiet_audio.h"

namespace voice {

void quiet_audio_backends() {}

}  // namespace voice
