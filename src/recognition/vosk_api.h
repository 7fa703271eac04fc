// The calls of libvosk's C API that this project makes. The prebuilt library
// ships no header, so they are declared here, once, as its vosk_api.h has them.
#pragma once

extern "C" {
struct VoskModel;
struct VoskRecognizer;
void vosk_set_log_level(int log_level);
VoskModel* vosk_model_new(const char* model_path);
void vosk_model_free(VoskModel* model);
int vosk_model_find_word(VoskModel* model, const char* word);
VoskRecognizer* vosk_recognizer_new(VoskModel* model, float sample_rate);
VoskRecognizer* vosk_recognizer_new_grm(VoskModel* model, float sample_rate, const char* grammar);
void vosk_recognizer_set_words(VoskRecognizer* recognizer, int words);
void vosk_recognizer_set_partial_words(VoskRecognizer* recognizer, int partial_words);
int vosk_recognizer_accept_waveform(VoskRecognizer* recognizer, const char* data, int length);
const char* vosk_recognizer_result(VoskRecognizer* recognizer);
const char* vosk_recognizer_partial_result(VoskRecognizer* recognizer);
const char* vosk_recognizer_final_result(VoskRecognizer* recognizer);
void vosk_recognizer_free(VoskRecognizer* recognizer);
}
