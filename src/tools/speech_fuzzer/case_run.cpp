/*
 * Plays a speech case's audio through SpellRecognizer and has the outcome judged against what was
 * spoken. run_case renders and edits the script, cuts the samples into frames and feeds them to a
 * recognizer whose model is wrapped, so that its decoders' final results are overheard on the way.
 * Decoder word times and report times are brought onto one axis, milliseconds from the file's
 * first sample. A separate decoder then hears the same frames without the recognizer, and both
 * sets of heard words decide which spoken words count as unheard before judging starts.
 */
#include "tools/speech_fuzzer/case_run.h"

#include <fstream>
#include <system_error>

#include "recognition/recognizer.h"
#include "recognition/timed_words.h"
#include "recognition/vocabulary.h"

namespace voice::fuzz {
namespace {

// The spell words of a final result, on the file's axis from `origin_ms`.
void keep_spell_words(const std::string& answer, double origin_ms, std::vector<TimedWord>& heard) {
  const Json result = normalize_hypothesis(Json::parse(answer), true);
  const auto tokens = result.find("result");
  for (TimedWord& w : timed_words(tokens != result.end() ? *tokens : Json(), origin_ms)) {
    if (w.spell) heard.push_back(std::move(w));
  }
}

// Samples after the last whole frame are dropped: with 320 samples a frame, 700 samples give two
// frames and lose 60.
std::vector<PcmFrame> frames_of(const std::vector<std::int16_t>& samples) {
  std::vector<PcmFrame> frames(samples.size() / FRAME_SAMPLES);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
      // Unsigned, so the shift below brings in no sign bits. The low byte goes first: -2 becomes
      // 0xFFFE and is stored as FE, FF.
      const auto sample = static_cast<std::uint16_t>(samples[k * FRAME_SAMPLES + i]);
      frames[k][2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
      frames[k][2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
  }
  return frames;
}

// A model whose decoders keep the spell words of every final result on the
// file's time axis and, with a trace, write every answer there.
class ListeningModel final : public SpeechModel {
 public:
  // `file_ms` is kept by reference because the caller moves it on before each feed and the
  // decoders read its current value; it and `inner` must outlive this model.
  ListeningModel(SpeechModel& inner, std::ostream* trace, const double& file_ms)
      : inner_(inner), trace_(trace), file_ms_(file_ms) {}
  std::optional<std::int64_t> forced_cut_ms() const override { return inner_.forced_cut_ms(); }
  std::unique_ptr<SpeechDecoder> make_decoder() override {
    // The count grows only while tracing. Ids appear nowhere but in trace lines, so without a
    // trace every decoder has id 0.
    if (trace_) *trace_ << file_ms_ << " new decoder " << ++decoders_ << '\n';
    return std::make_unique<Decoder>(inner_.make_decoder(), *this, decoders_);
  }
  // Every spell word of every final result, at any confidence.
  const std::vector<TimedWord>& heard() const { return heard_; }

 private:
  class Decoder final : public SpeechDecoder {
   public:
    Decoder(std::unique_ptr<SpeechDecoder> inner, ListeningModel& model, int id)
        : inner_(std::move(inner)), model_(model), id_(id) {}
    bool accept_waveform(std::span<const std::uint8_t> pcm) override {
      ++frames_;
      const bool closed = inner_->accept_waveform(pcm);
      if (closed && model_.trace_) *model_.trace_ << model_.file_ms_ << " #" << id_ << " frame " << frames_ << " endpoint\n";
      return closed;
    }
    std::string result() override { return keep(log("result", inner_->result())); }
    std::string partial_result() override {
      // Partials are read only once the decoder has caught up with the file.
      origin_ms_ = model_.file_ms_ - static_cast<double>(frames_ * FRAME_MS);
      return log(timed_ ? "timed" : "untimed", inner_->partial_result());
    }
    std::string final_result() override { return keep(log("final", inner_->final_result())); }
    void set_partial_words(bool on) override {
      timed_ = on;
      inner_->set_partial_words(on);
    }

   private:
    std::string log(const char* what, std::string answer) {
      if (model_.trace_) {
        *model_.trace_ << model_.file_ms_ << " #" << id_ << " heard " << frames_ * FRAME_MS << " " << what << " "
                       << write_json(Json::parse(answer)) << '\n';
      }
      return answer;
    }
    std::string keep(std::string answer) {
      // With no partial read so far, the origin is worked out here: at file time 1100 after 5
      // frames of 20 ms, the decoder started at 1000. A result does not reset frames_, so the
      // count runs from the decoder's first frame.
      keep_spell_words(answer, origin_ms_.value_or(model_.file_ms_ - static_cast<double>(frames_ * FRAME_MS)),
                       model_.heard_);
      return answer;
    }
    std::unique_ptr<SpeechDecoder> inner_;
    ListeningModel& model_;
    int id_;
    int frames_ = 0;
    bool timed_ = true;
    // Where this decoder's first frame lies in the file, once a partial was read. It is preferred
    // in keep() because a decoder still catching up has heard fewer frames than file_ms suggests.
    std::optional<double> origin_ms_;
  };

  SpeechModel& inner_;
  std::ostream* trace_;
  const double& file_ms_;
  int decoders_ = 0;
  std::vector<TimedWord> heard_;
};

}  // namespace

std::vector<TimedWord> heard_alone(SpeechModel& model, const std::vector<PcmFrame>& frames) {
  std::vector<TimedWord> heard;
  const std::unique_ptr<SpeechDecoder> decoder = model.make_decoder();
  decoder->set_partial_words(false);
  for (const PcmFrame& frame : frames) {
    // Each endpoint's result is read at once, and final_result() below brings what followed the
    // last one. The origin is 0 because this decoder starts at the file's first frame.
    if (decoder->accept_waveform(frame)) keep_spell_words(decoder->result(), 0.0, heard);
  }
  keep_spell_words(decoder->final_result(), 0.0, heard);
  return heard;
}

ModelShelf::ModelShelf(std::filesystem::path dir, std::filesystem::path generator)
    : dir_(std::move(dir)), generator_(std::move(generator)) {}

VoskModel& ModelShelf::model(const ModelKind& kind) {
  namespace fs = std::filesystem;
  const std::string name = to_text(kind);
  auto& slot = loaded_[name];
  if (slot) return *slot;
  const fs::path folder = dir_ / name;
  const fs::path stamp = folder / "written";
  std::error_code error;
  // A stamp exactly as old as the generator still counts as current. With no generator path, or no
  // such file, any stamped folder is used as it is.
  const bool current = fs::exists(stamp) && (generator_.empty() || !fs::exists(generator_) ||
                                             fs::last_write_time(stamp) >= fs::last_write_time(generator_));
  if (!current) {
    fs::remove_all(folder, error);
    synthetic::write_model(folder, {.lexicon = kind.lexicon, .follow_partials = kind.follow_partials,
                                    .real_scale = kind.real_scale});
    // Written last, so a model write that throws leaves no new stamp behind.
    std::ofstream(stamp) << "complete\n";
  }
  silence_decoder_log();
  // If loading throws, the slot stays empty and the next call tries again.
  slot = VoskModel::load(folder.string());
  return *slot;
}

CaseRun run_case(const SpeechCase& speech_case, ModelShelf& models, double max_delay_ms, std::ostream* trace) {
  CaseRun run;
  synthetic::RenderOptions render_options;
  render_options.lexicon = speech_case.model.lexicon;
  render_options.seed = speech_case.seed;
  run.speech = apply_edits(synthetic::render(speech_case.script, render_options), speech_case.edits);

  RecognizerOptions options;
  options.clock = [] { return 0.0; };
  double file_ms = 0.0;
  ListeningModel listening(models.model(speech_case.model), trace, file_ms);
  SpellRecognizer recognizer(listening, options);
  auto take = [&](ResultBatch batch, double file_ms) {
    for (SpellResult& r : batch) {
      if (r.accepted) {
        // Audio time restarts at each segment's end; the result's own stamp maps it onto the file.
        const double offset = file_ms - static_cast<double>(r.emitted_audio_ms);
        // A result at file time 5000 with its own stamp at 1200 gives an offset of 3800, so a word
        // at 700-1100 lands on 4500-4900. Word and source are copied, as `r` is moved into the
        // results afterwards.
        Report report{r.word, file_ms, std::nullopt, std::nullopt, r.source};
        if (r.word_start_ms && r.word_end_ms) {
          report.start_ms = *r.word_start_ms + offset;
          report.end_ms = *r.word_end_ms + offset;
        }
        run.reports.push_back(std::move(report));
      }
      run.results.push_back(std::move(r));
    }
  };
  const std::vector<PcmFrame> frames = frames_of(run.speech.samples);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    // The end of frame k, set before feed() because the listening decoders read it during the
    // call.
    file_ms = static_cast<double>((k + 1) * FRAME_MS);
    take(recognizer.feed(frames[k], 0.0), file_ms);
  }
  run.audio_ms = static_cast<double>(frames.size() * FRAME_MS);
  take(recognizer.finish(), run.audio_ms);
  // Uses the shelf's model directly, so these words stay out of listening.heard(), the only list
  // judge() gets for telling misheard reports from faults.
  std::vector<TimedWord> heard_at_all = heard_alone(models.model(speech_case.model), frames);
  heard_at_all.insert(heard_at_all.end(), listening.heard().begin(), listening.heard().end());
  // Must come before judge(), which counts an unreported clear word as lost but passes over an
  // unheard one.
  mark_unheard(run.speech.spell_words, heard_at_all);
  Judgement judgement = judge(run.speech.spell_words, run.reports, listening.heard(), max_delay_ms);
  run.faults = std::move(judgement.faults);
  run.misheard = std::move(judgement.misheard);
  run.reported_at = std::move(judgement.reported_at);
  return run;
}

}  // namespace voice::fuzz
