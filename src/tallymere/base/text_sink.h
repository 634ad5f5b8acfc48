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

// Passes its pieces on in runs of up to 64 KiB (a longer piece goes on alone), so that a text
// written a piece at a time leaves in a few large writes, as one written whole does. A text
// that fits one run leaves in one write once it is complete, so a reader that stops after its
// first bytes (`| head`) finds it written whole, where pieces written one by one would meet
// the closed pipe and end the program half-way.
class BufferedSink : public TextSink {
 public:
  void write(std::string_view piece) final;

 protected:
  // Passes on what is gathered; called once the last piece is written.
  void flush();

 private:
  virtual void put(std::string_view run) = 0;

  std::string buffer_;
};

// Standard output as a sink. finish() ends the text with a line feed when it has text and
// no line feed at its end, and flushes.
class StandardOutput : public BufferedSink {
 public:
  void finish();

 private:
  void put(std::string_view run) override;

  char last_ = '\n';  // the last character written; a line feed before anything is
};

}  // namespace tallymere::base
