// The model proof's verdict, remembered from one start-up to the next.
//
// The proof (model_check.h) loads the model a second time, which at the real
// model's size more than doubles the start-up. Its verdict can only change
// when the model, the program that proves it or the speech library changes,
// so a pass is remembered under a key made of exactly those: for every file
// under the model folder its relative path, size, inode and modification and
// status-change times to the nanosecond, and the same of the program and of
// the loaded libvosk. A later start-up with the same key skips the proof; any
// change proves again. Nothing is written into the model folder, which on a
// Mac sits in a signed, read-only bundle.
//
// The cache only ever saves work: one that cannot be read or written, or holds
// anything else, costs a proof and nothing more. A failed proof is never
// remembered. It holds one verdict, the last pass, written whole to a
// temporary file and renamed over the old one, so workers starting together
// never read half of one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "worker/files.h"

namespace voice {

// What a proof's verdict depends on, as text; nothing when some part of it
// cannot be read (the model folder is missing or unreadable, a file vanished
// while it was listed, the program or the library cannot be found).
std::optional<std::string> proof_key(const std::string& model, const std::string& program);

// verify_model(model, program), skipped when `cache_folder` holds a pass with
// the same key; a new pass is remembered there. Throws what verify_model
// throws. With an empty `cache_folder` it proves every time.
void verify_model_once(const std::string& model, const std::string& program,
                       const std::filesystem::path& cache_folder);

}  // namespace voice
