// Where a long text goes a piece at a time (a file, standard output, a digest, a string), so
// that what writes it never has to hold it whole.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tallymere::base {

class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void write(std::string_view piece) = 0;
};

// Keeps the pieces as one text.
class StringSink : public TextSink {
 public:
  void write(std::string_view piece) override { text_.append(piece); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace tallymere::base
