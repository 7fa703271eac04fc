// Ratcliff/Obershelp matching of two word lists into an edit script: the longest
// run of equal words is matched first (of equally long runs, the one earliest in
// `a`, then earliest in `b`), then the stretches left and right of it likewise.
// No word is treated as junk or set aside for being frequent.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace voice {

enum class EditTag { equal, replace, insert, remove };

// Half-open ranges [a_begin, a_end) of `a` and [b_begin, b_end) of `b`.
struct EditBlock {
  EditTag tag;
  std::size_t a_begin, a_end;
  std::size_t b_begin, b_end;
  bool operator==(const EditBlock&) const = default;
};

// Blocks that cover both lists from the first word to the last, in order;
// touching equal runs are joined into one block.
std::vector<EditBlock> edit_script(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The index of the first word of `b` that `script` (from `a` to `b`) inserts
// after the last word of `a`; b.size() when it inserts none there.
std::size_t first_appended(const std::vector<EditBlock>& script, std::size_t a_size, std::size_t b_size);

}  // namespace voice
