// The machine-readable scan texts: pretty JSON of the envelope, CSV with one row per
// finding, and NDJSON with a metadata line, one line per finding and a summary line.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/text_sink.h"
#include "tallymere/output/manifest.h"

namespace tallymere::output {

class BaseFormatter {
 public:
  virtual ~BaseFormatter() = default;
  // The complete text; errors of the envelope or its findings pass through.
  std::string format(const ScanEnvelope& envelope) const;
  // The same text written to `out` a finding at a time, never held whole: what a big scan is
  // written with. An error leaves what was written before it in `out`.
  virtual void write(const ScanEnvelope& envelope, base::TextSink& out) const = 0;
};

class JsonFormatter : public BaseFormatter {
 public:
  void write(const ScanEnvelope& envelope, base::TextSink& out) const override;
};

class CsvFormatter : public BaseFormatter {
 public:
  // The 21 columns, each read from the finding's to_dict map under its own name.
  static const std::vector<std::string> COLUMNS;
  void write(const ScanEnvelope& envelope, base::TextSink& out) const override;
};

class NdjsonFormatter : public BaseFormatter {
 public:
  void write(const ScanEnvelope& envelope, base::TextSink& out) const override;
};

// A new formatter for "json", "csv" or "ndjson" (any letter case). ValueError
// "Unknown format: <name>. Choose from: json, csv, ndjson" otherwise.
std::unique_ptr<BaseFormatter> get_formatter(std::string_view format_name);

// The format names, in the order the error message lists them.
const std::vector<std::string>& format_names();

}  // namespace tallymere::output
