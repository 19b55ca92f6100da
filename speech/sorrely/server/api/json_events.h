#pragma once

// JSON text read as a stream of events, for readers that keep only part of a body: the JSON
// library's own parser (so what is malformed is exactly what the library refuses) behind a gate
// that bounds nesting to tessra::kMaxJsonDepth and tells where each array and object lies in the
// text. Nothing is built here; the handler decides what to keep.
//
// A handler has these members:
//   void value(nlohmann::json &&scalar);              null, boolean, number or string
//   void key(std::string &&name);                     an object's member name
//   void open(bool object, std::size_t offset);       an array or object starts at `offset`
//   void close(std::size_t end);                      ... and ends just before `end`

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessra/json_input.h"

namespace sorrely::server {
namespace json_events_detail {

// Reads the text and reports how many bytes the parser has taken so far. The parser takes a
// bracket last when it reports the start or end of an array or object, so that count places it.
class CountingIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;

  CountingIterator(const char *at, const char *start, std::size_t *taken)
      : at_(at), start_(start), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator &operator++() {
    ++at_;
    if (taken_ != nullptr)
      *taken_ = static_cast<std::size_t>(at_ - start_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator &other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator &other) const { return at_ != other.at_; }

private:
  const char *at_;
  const char *start_;
  std::size_t *taken_;
};

template <typename Handler> class Gate {
public:
  using json = nlohmann::json;

  Gate(Handler &handler, const std::size_t &taken) : handler_(handler), taken_(taken) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
  bool number_float(json::number_float_t v, const json::string_t &) { return scalar(v); }
  bool string(json::string_t &v) { return scalar(std::move(v)); }
  bool binary(json::binary_t &) { return true; } // JSON text has none
  bool key(json::string_t &name) {
    handler_.key(std::move(name));
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Syntax errors, and numbers beyond a double's range (the library's "number overflow").
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &) {
    fault_byte_ = position;
    return false;
  }

  // One past the offset where reading stopped, counted as tessra::parse_json_input counts it.
  std::size_t fault_byte() const { return fault_byte_; }

private:
  template <typename T> bool scalar(T &&v) {
    handler_.value(json(std::forward<T>(v)));
    return true;
  }
  bool open(bool object) {
    if (++depth_ > tessra::kMaxJsonDepth) {
      fault_byte_ = taken_; // just past the bracket one level too deep
      return false;
    }
    handler_.open(object, taken_ - 1);
    return true;
  }
  bool close() {
    --depth_;
    handler_.close(taken_);
    return true;
  }

  Handler &handler_;
  const std::size_t &taken_;
  std::size_t depth_ = 0;
  std::size_t fault_byte_ = 0;
};

} // namespace json_events_detail

// Feeds the events of `text` to `handler`. False when the text is not one JSON value, nests deeper
// than tessra::kMaxJsonDepth or holds a number beyond a double; `fault_byte` is then one past the
// offset where reading stopped (the same count as tessra::JsonInputError::byte).
template <typename Handler>
bool parse_json_events(std::string_view text, Handler &handler, std::size_t &fault_byte) {
  using json_events_detail::CountingIterator;
  std::size_t taken = 0;
  json_events_detail::Gate<Handler> gate(handler, taken);
  const char *start = text.data();
  const bool ok =
      nlohmann::json::sax_parse(CountingIterator(start, start, &taken),
                                CountingIterator(start + text.size(), start, nullptr), &gate);
  if (!ok)
    fault_byte = gate.fault_byte();
  return ok;
}

} // namespace sorrely::server
