// Kaldi's binary object format as its readers expect it: a "\0B" header,
// tokens ended by a space, basic types preceded by their size in one byte, and
// "FM"/"FV" (float) or "DM"/"DV"/"DP" (double) blocks for matrices, vectors and
// packed symmetric matrices, little-endian as Kaldi writes them everywhere we build.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace voice::synthetic {

class KaldiBinary {
 public:
  KaldiBinary() : bytes_("\0B", 2) {}

  void token(std::string_view text) {
    bytes_.append(text);
    bytes_ += ' ';
  }
  // Written as is: the config section of an nnet3 network is text in binary files too.
  void text(std::string_view text) { bytes_.append(text); }
  void int32(std::int32_t value) { sized(value); }
  void float64(double value) { sized(value); }
  void int_vector(const std::vector<std::int32_t>& values) {
    bytes_ += static_cast<char>(sizeof(std::int32_t));
    put(static_cast<std::int32_t>(values.size()));
    put_all(std::span<const std::int32_t>(values));
  }
  template <typename Real>
  void matrix(int rows, int cols, std::span<const Real> values) {
    token(sizeof(Real) == 4 ? "FM" : "DM");
    int32(rows);
    int32(cols);
    put_all(values);
  }
  template <typename Real>
  void vector(std::span<const Real> values) {
    token(sizeof(Real) == 4 ? "FV" : "DV");
    int32(static_cast<std::int32_t>(values.size()));
    put_all(values);
  }
  // The lower triangle row by row: rows * (rows + 1) / 2 values.
  void packed(int rows, std::span<const double> values) {
    token("DP");
    int32(rows);
    put_all(values);
  }

  const std::string& bytes() const { return bytes_; }

 private:
  template <typename T>
  void put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes_.append(raw, sizeof(T));
  }
  template <typename T>
  void sized(T value) {
    bytes_ += static_cast<char>(sizeof(T));
    put(value);
  }
  template <typename T>
  void put_all(std::span<const T> values) {
    bytes_.append(reinterpret_cast<const char*>(values.data()), values.size_bytes());
  }

  std::string bytes_;
};

}  // namespace voice::synthetic
