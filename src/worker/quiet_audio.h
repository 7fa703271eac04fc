// The audio system's own chatter, which the worker, writing no log, keeps off
// its standard error.
#pragma once

namespace voice {

// Before each initialisation of PortAudio. On Linux ALSA and JACK print dozens
// of lines on every Pa_Initialize while probing devices that do not exist;
// their error handlers are replaced, looked up at run time so that neither
// library is a build dependency, and where one is not loaded nothing happens.
// Elsewhere the audio system prints nothing and this does nothing.
void quiet_audio_backends();

}  // namespace voice
