/*
 * Pairs a flat vector of elements with its dimensions. The filling constructor sizes the data from
 * the shape; the other takes both as given, so its caller must make them agree.
 */
#pragma once

// Dense row-major n-dimensional array, the value passed to ONNX Runtime by input name.

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace sorrely {

template <typename T> struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<T> data;

  Tensor() = default;
  // The count is read from the member shape, because s has already been moved from; this relies on
  // shape being declared before data.
  explicit Tensor(std::vector<std::int64_t> s, T fill = T{})
      : shape(std::move(s)), data(element_count(shape), fill) {}
  Tensor(std::vector<std::int64_t> s, std::vector<T> d) : shape(std::move(s)), data(std::move(d)) {}

  // The product starts at 1: {2, 3, 4} gives 24, an empty shape 1, and a zero dimension 0.
  // Dimensions must not be negative, since the cast would turn them into huge counts.
  static std::size_t element_count(const std::vector<std::int64_t> &s) {
    return std::accumulate(s.begin(), s.end(), std::size_t{1}, [](std::size_t a, std::int64_t b) {
      return a * static_cast<std::size_t>(b);
    });
  }
  std::size_t size() const { return data.size(); }
  std::size_t rank() const { return shape.size(); }
};

using FloatTensor = Tensor<float>;
using Int64Tensor = Tensor<std::int64_t>;

} // namespace sorrely
