/*
 * Turns a word script into tone audio with exact word times, and saves both to disk. The script is
 * cut into tokens, then a recursive parser expands groups and repeats into one flat list of words
 * and pauses. A renderer walks that list once, appending to a buffer of doubles and noting where
 * each word starts and ends. Background noise goes in last because it needs the full length and
 * the finished word times, and only then are samples rounded to 16 bits. Script errors throw
 * before any audio is made.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_writer.h"
#include "tools/synthetic_speech/lexicon.h"
#include "tools/synthetic_speech/random.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::synthetic {
namespace {

constexpr int SAMPLES_PER_MS = SAMPLE_RATE / 1000;
constexpr int UNIT_MIN_MS = 160;
constexpr int UNIT_MAX_MS = 240;
// Must stay even: neighbouring tones each reach RAMP_MS / 2 past their shared boundary, so their
// overlap is exactly one ramp long.
constexpr int RAMP_MS = 10;
// The blended last unit of "~word" is short and of fixed length, so its
// balance does not move with the seed and few frames carry the doubt.
constexpr int AMBIGUOUS_UNIT_MS = 120;
constexpr int STEADY_MARGIN_MS = 60;
// Each comb tone's amplitude against the noise sigma; the comb is about as loud as the noise.
constexpr double FLOOR_PER_NOISE = 0.25;
// Bounds that keep a mistyped script from rendering hours of audio.
constexpr std::size_t MAX_ITEMS = 2000;
// Sample positions are held in int: 2000 pauses of 60000 ms written as "|N" make 1,920,000,000
// samples, which still fits. Check this product before raising either limit.
constexpr int MAX_PAUSE_MS = 60000;

// A null entry is what marks a pause; ambiguous and joined have a meaning only for words, pause_ms
// only for pauses.
struct Item {
  const LexiconEntry* entry = nullptr;  // null for a pause
  bool ambiguous = false;
  bool joined = false;  // follows the previous word with no gap
  int pause_ms = 0;
};

// Parentheses stand alone; "*N" and pauses ("|", "||", "|N") end where their
// characters end, so "мама|" and "(дом кот)*2" need no spaces.
std::vector<std::string> tokenize(std::string_view script) {
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    // Empty tokens are never stored, so the parser can read token[0] without a check.
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (char c : script) {
    // True while the current token is a pause or a repeat, which only digits can extend, apart
    // from the second bar of "||".
    bool in_mark = !current.empty() && (current[0] == '|' || current[0] == '*');
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
    } else if (c == '(' || c == ')') {
      flush();
      tokens.emplace_back(1, c);
    } else if (c == '|' || c == '*') {
      // Only a lone "|" takes a second bar, so "|||" becomes "||" and "|", while "|800|" becomes
      // "|800" and "|".
      if (!(in_mark && c == '|' && current == "|")) flush();
      current += c;
    } else if (in_mark && !is_digit(c)) {
      flush();
      current += c;
    } else {
      current += c;
    }
  }
  flush();
  return tokens;
}

// Six digits at most keep the value at 999999 or below, so the int cannot overflow. Signs, spaces
// and an empty string give nullopt, which callers report as a bad repeat or pause.
std::optional<int> whole_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

class Parser {
 public:
  Parser(std::vector<std::string> tokens, const RenderOptions& options)
      : tokens_(std::move(tokens)), options_(options) {}

  std::vector<Item> parse() {
    auto items = sequence(false);
    return items;
  }

 private:
  // Reads elements until the tokens run out or, inside a group, until ")". That ")" is left unread
  // for the caller, which steps over it after the recursive call returns.
  std::vector<Item> sequence(bool in_group) {
    std::vector<Item> items;
    while (at_ < tokens_.size()) {
      const std::string& token = tokens_[at_];
      if (token == ")") {
        if (!in_group) fail("unmatched ')'");
        return items;
      }
      ++at_;
      std::vector<Item> element;
      if (token == "(") {
        element = sequence(true);
        if (at_ >= tokens_.size()) fail("missing ')'");
        ++at_;
      } else if (token[0] == '*') {
        fail("'" + token + "' repeats nothing");
      } else if (token[0] == '|') {
        element.push_back(pause(token));
      } else {
        element = joined_words(token);
      }
      // One repeat at most follows an element: in "дом*2*3" the "*3" starts the next round and
      // fails as repeating nothing. A pause can be repeated too, so "|*3" adds up to 1800 ms by
      // default.
      int times = 1;
      if (at_ < tokens_.size() && tokens_[at_][0] == '*') {
        auto count = whole_number(std::string_view(tokens_[at_]).substr(1));
        if (!count || *count < 1) fail("bad repeat '" + tokens_[at_] + "'");
        times = *count;
        ++at_;
      }
      // Checked before copying, so a huge repeat count fails without filling memory. Nested groups
      // are checked at each level with their expanded size.
      if (items.size() + element.size() * static_cast<std::size_t>(times) > MAX_ITEMS) {
        fail("more than " + std::to_string(MAX_ITEMS) + " words and pauses");
      }
      for (int i = 0; i < times; ++i) items.insert(items.end(), element.begin(), element.end());
    }
    if (in_group) fail("missing ')'");
    return items;
  }

  Item pause(const std::string& token) const {
    Item item;
    if (token == "|") {
      item.pause_ms = options_.pause_ms;
    } else if (token == "||") {
      item.pause_ms = options_.long_pause_ms;
    } else {
      auto ms = whole_number(std::string_view(token).substr(1));
      if (!ms || *ms > MAX_PAUSE_MS) fail("bad pause '" + token + "'");
      item.pause_ms = *ms;
    }
    return item;
  }

  std::vector<Item> joined_words(const std::string& token) const {
    std::vector<Item> items;
    std::size_t from = 0;
    while (true) {
      std::size_t plus = token.find('+', from);
      std::string part = token.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
      Item item;
      // Only parts after the first are joined, so a joined word always directly follows another
      // word, and copies made by "фаер+бол*2" still have a gap between them.
      item.joined = !items.empty();
      if (!part.empty() && part[0] == '~') {
        item.ambiguous = true;
        part.erase(0, 1);
      }
      item.entry = find_entry(part, options_.lexicon);
      if (item.entry == nullptr) fail("unknown word '" + part + "' in '" + token + "'");
      // Rejected here because word() looks up the rival and uses it without a null check; a
      // rival's name must therefore be an entry of the same lexicon.
      if (item.ambiguous && item.entry->rival.empty()) fail("'" + part + "' has no ambiguous form");
      items.push_back(item);
      if (plus == std::string::npos) break;
      from = plus + 1;
    }
    return items;
  }

  [[noreturn]] static void fail(const std::string& what) { throw std::invalid_argument("Bad speech script: " + what); }

  std::vector<std::string> tokens_;
  const RenderOptions& options_;
  std::size_t at_ = 0;
};

// Good for one script only: render() moves the word list out and leaves the signal buffer filled.
class Renderer {
 public:
  explicit Renderer(const RenderOptions& options) : options_(options), random_(options.seed) {}

  Speech render(const std::vector<Item>& items) {
    // Unset means no pause was written, which differs from a pause of zero: "дом |0 кот" gets no
    // gap at all, "дом кот" gets gap_ms. Adjacent pauses are summed, so "| |800" gives 1400 ms in
    // place of the gap by default.
    std::optional<int> pause;
    bool first = true;
    for (const auto& item : items) {
      if (item.entry == nullptr) {
        pause = pause.value_or(0) + item.pause_ms;
        continue;
      }
      if (!item.joined) silence(pause.value_or(first ? options_.lead_ms : options_.gap_ms));
      pause.reset();
      first = false;
      word(item);
    }
    silence(pause.value_or(options_.tail_ms));
    // Has to run before words_ is moved out below, since it finds the ambiguous stretches there.
    add_noise();
    Speech speech;
    speech.words = std::move(words_);
    speech.samples.reserve(signal_.size());
    for (double value : signal_) {
      // Loud mixes are clipped at the 16-bit limits; without the clamp the cast would wrap them to
      // the opposite sign.
      speech.samples.push_back(static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L)));
    }
    return speech;
  }

 private:
  // Exact, as everything appended to the signal is a whole number of milliseconds.
  int now_ms() const { return static_cast<int>(signal_.size()) / SAMPLES_PER_MS; }

  void silence(int ms) { signal_.resize(signal_.size() + static_cast<std::size_t>(ms) * SAMPLES_PER_MS, 0.0); }

  // Fixes all unit boundaries first and grows the buffer to the word's end, because a tone runs 5
  // ms into the next unit. With units of 200 and 180 ms from 500 ms, the bounds are 500, 700 and
  // 880, and the tones span 500 to 705 and 695 to 880.
  void word(const Item& item) {
    const auto& units = item.entry->units;
    std::vector<int> bounds = {now_ms()};
    for (std::size_t i = 0; i < units.size(); ++i) {
      // Drawn even when the next line overrides it, so marking a word with "~" does not shift the
      // random unit lengths of later words.
      int length = UNIT_MIN_MS + static_cast<int>(random_.next() % (UNIT_MAX_MS - UNIT_MIN_MS + 1));
      if (item.ambiguous && i + 1 == units.size()) length = AMBIGUOUS_UNIT_MS;
      bounds.push_back(bounds.back() + length);
    }
    signal_.resize(static_cast<std::size_t>(bounds.back()) * SAMPLES_PER_MS, 0.0);
    for (std::size_t i = 0; i < units.size(); ++i) {
      bool first = i == 0;
      bool last = i + 1 == units.size();
      // Inside a word neighbouring units cross-fade around their boundary, so
      // the word never drops out; at the word's edges the ramps lie inside it.
      int rise_from = first ? bounds[i] : bounds[i] - RAMP_MS / 2;
      int fall_to = last ? bounds[i + 1] : bounds[i + 1] + RAMP_MS / 2;
      tone(unit_mel_bin(units[i]), options_.amplitude, rise_from, fall_to);
      if (last && item.ambiguous) {
        const LexiconEntry* rival = find_entry(item.entry->rival, options_.lexicon);
        tone(unit_mel_bin(rival->units.back()), options_.amplitude * item.entry->rival_amplitude, rise_from, fall_to);
      }
    }
    words_.push_back({std::string(item.entry->word), bounds.front(), bounds.back(), item.ambiguous});
  }

  // Adds to what is already there, so overlapping tones mix; the buffer must already reach to_ms.
  // The half-sample offset makes the rising and falling gains of a cross-fade sum to exactly 1: at
  // the 81st of its 160 samples they are about 0.505 and 0.495.
  void tone(int mel_bin, double amplitude, int from_ms, int to_ms) {
    double step = 2.0 * std::numbers::pi * mel_bin_centre_hz(mel_bin) / SAMPLE_RATE;
    int from = from_ms * SAMPLES_PER_MS;
    int to = to_ms * SAMPLES_PER_MS;
    int ramp = RAMP_MS * SAMPLES_PER_MS;
    for (int n = from; n < to; ++n) {
      int edge = std::min(n - from, to - 1 - n);
      double gain = edge >= ramp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * (edge + 0.5) / ramp);
      signal_[static_cast<std::size_t>(n)] += amplitude * gain * std::sin(step * (n - from));
    }
  }

  // The balance of a blended unit rests on the log energies of the bins beside
  // its two tones, which white noise would push about from frame to frame.
  // Around an ambiguous word a steady comb of faint tones, one at each mel
  // bin, takes the place of the noise, so its confidence barely moves with
  // the seed or with where the decoder's frames fall.
  void add_noise() {
    std::vector<bool> steady(signal_.size(), false);
    for (const auto& word : words_) {
      if (!word.ambiguous) continue;
      // A word from 500 to 850 ms is steady from 440 to 910 ms. Both ends are clamped to the
      // signal, for short lead-in or tail silences.
      auto from = static_cast<std::size_t>(std::max(0, word.start_ms - STEADY_MARGIN_MS) * SAMPLES_PER_MS);
      auto to = std::min(signal_.size(), static_cast<std::size_t>((word.end_ms + STEADY_MARGIN_MS) * SAMPLES_PER_MS));
      std::fill(steady.begin() + static_cast<std::ptrdiff_t>(from), steady.begin() + static_cast<std::ptrdiff_t>(to), true);
    }
    std::vector<double> steps;
    for (int bin = 0; bin < MEL_BINS; ++bin) steps.push_back(2.0 * std::numbers::pi * mel_bin_centre_hz(bin) / SAMPLE_RATE);
    for (std::size_t n = 0; n < signal_.size(); ++n) {
      // Drawn for steady samples as well, so the random sequence advances by one draw per sample
      // wherever the comb lies.
      double noise = options_.noise_sigma * random_.gaussian();
      if (!steady[n]) {
        signal_[n] += noise;
        continue;
      }
      for (int bin = 0; bin < MEL_BINS; ++bin) {
        // The phase runs on the absolute sample index, so the comb does not depend on where the
        // word starts. Adding bin as a phase in radians keeps the tones from all starting at zero
        // together.
        signal_[n] += options_.noise_sigma * FLOOR_PER_NOISE * std::sin(steps[bin] * static_cast<double>(n) + bin);
      }
    }
  }

  const RenderOptions& options_;
  Random random_;
  std::vector<double> signal_;
  std::vector<SpokenWord> words_;
};

// Lowest byte first, as RIFF requires: 16000 in four bytes is 80 3E 00 00.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

Speech render(std::string_view script, const RenderOptions& options) {
  auto items = Parser(tokenize(script), options).parse();
  return Renderer(options).render(items);
}

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the fmt chunk and 8
  // for the data header make 36.
  put_le(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, SAMPLE_RATE, 4);
  // Bytes per second, then bytes per sample frame, then bits per sample; all three must change
  // together with the sample format or channel count.
  put_le(out, SAMPLE_RATE * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, data_bytes, 4);
  out.reserve(out.size() + data_bytes);
  for (std::int16_t sample : samples) put_le(out, static_cast<std::uint16_t>(sample), 2);

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Closing flushes the buffer, so the check after it also catches a write that fails only then,
  // as well as a failed open.
  file.close();
  if (!file) throw std::runtime_error("Cannot write " + path.string());
}

// Times are written as the renderer laid them out, in whole milliseconds; a script with no words
// gives an empty array.
void write_truth(const std::filesystem::path& path, const std::vector<SpokenWord>& words) {
  Json list = Json::array();
  for (const auto& word : words) {
    list.push_back(
        {{"word", word.word}, {"start_ms", word.start_ms}, {"end_ms", word.end_ms}, {"ambiguous", word.ambiguous}});
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << write_json(list) << '\n';
  file.close();
  if (!file) throw std::runtime_error("Cannot write " + path.string());
}

}  // namespace voice::synthetic
