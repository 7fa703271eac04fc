/*
 * Gives libvosk's C handles owners and turns its error codes into exceptions. VoskModel::load
 * creates the model and derives the forced cut from its configuration text; the model then hands
 * its raw handle to each VoskDecoder it makes. A decoder takes audio through accept_waveform,
 * which returns true at an endpoint, and gives its answers as JSON text.
 */
#include "recognition/vosk_decoder.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "recognition/model_conf.h"
#include "recognition/recognizer.h"
#include "recognition/vosk_api.h"

namespace voice {

void silence_decoder_log() { vosk_set_log_level(-1); }

VoskDecoder::VoskDecoder(::VoskModel* model)
    : recognizer_(vosk_recognizer_new(model, static_cast<float>(SAMPLE_RATE))) {
  if (recognizer_ == nullptr) throw std::runtime_error("Failed to create a speech decoder");
  vosk_recognizer_set_words(recognizer_, 1);
  vosk_recognizer_set_partial_words(recognizer_, 1);
}

VoskDecoder::VoskDecoder(::VoskModel* model, const std::string& grammar)
    : recognizer_(vosk_recognizer_new_grm(model, static_cast<float>(SAMPLE_RATE), grammar.c_str())) {
  if (recognizer_ == nullptr) throw std::runtime_error("Failed to create a speech decoder for a grammar");
}

VoskDecoder::~VoskDecoder() { vosk_recognizer_free(recognizer_); }

bool VoskDecoder::accept_waveform(std::span<const std::uint8_t> pcm) {
  // libvosk counts the length in bytes, though it reads 16-bit samples: a 20 ms frame of 320
  // samples is passed as 640.
  int endpoint = vosk_recognizer_accept_waveform(recognizer_, reinterpret_cast<const char*>(pcm.data()),
                                                 static_cast<int>(pcm.size()));
  if (endpoint < 0) throw std::runtime_error("The speech decoder rejected the audio");
  return endpoint != 0;
}

// The returned pointer belongs to the recognizer and is good only until its next answer, so the
// text is copied into a string at once.
std::string VoskDecoder::result() { return vosk_recognizer_result(recognizer_); }

std::string VoskDecoder::partial_result() { return vosk_recognizer_partial_result(recognizer_); }

std::string VoskDecoder::final_result() { return vosk_recognizer_final_result(recognizer_); }

void VoskDecoder::set_partial_words(bool on) { vosk_recognizer_set_partial_words(recognizer_, on ? 1 : 0); }

std::unique_ptr<VoskModel> VoskModel::load(const std::string& path) {
  ::VoskModel* model = vosk_model_new(path.c_str());
  if (model == nullptr) throw std::runtime_error("Failed to load model from " + path);
  // libvosk has just read the same file; it cannot load a model without it.
  std::ifstream conf(path + "/conf/model.conf");
  const std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<VoskModel>(new VoskModel(model, forced_cut_ms_from_conf(text)));
}

VoskModel::~VoskModel() { vosk_model_free(model_); }

std::unique_ptr<SpeechDecoder> VoskModel::make_decoder() { return std::make_unique<VoskDecoder>(model_); }

std::unique_ptr<SpeechDecoder> VoskModel::make_grammar_decoder(const std::string& grammar) {
  return std::make_unique<VoskDecoder>(model_, grammar);
}

// Symbol numbers start at 0, so 0 counts as found; libvosk answers -1 for an unknown word.
bool VoskModel::knows_word(const std::string& word) const { return vosk_model_find_word(model_, word.c_str()) >= 0; }

}  // namespace voice
